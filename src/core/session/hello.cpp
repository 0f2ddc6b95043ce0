#include "core/session/hello.hpp"

#include "core/session/lan.hpp"
#include "proto/pairing.hpp"

namespace quillmere::hello {

namespace {

using message::ErrorCode;

std::optional<std::string> refuse(const message::Hello& request, server::Shared& shared,
                                  const outbound::Sender& out, server::ConnKind kind) {
  if (server::is_remote(kind)) shared.refuse_remote(request.device_id, kRefusal);
  (void)outbound::reply(out, message::Error{request.id, ErrorCode::Unauthorized});
  return std::nullopt;
}

std::vector<std::string> macs(const server_config::ServerConfig& config) {
  if (!config.lan) return {};
  const auto adapters = config.lan->adapters();
  return lan::welcome_macs(adapters);
}

}  // namespace

std::vector<std::string> features(const server_config::ServerConfig& config) {
  std::vector<std::string> words;
  if (config.screen) {
    words.emplace_back("cursor_view");
    words.emplace_back("view_fit");
    if (config.video) words.emplace_back("view_h264");
  }
  if (config.input) {
    words.emplace_back("input");
    if (config.input->can_open_url()) words.emplace_back("open_app");
  }
  if (config.power) words.emplace_back("power");
  if (config.lan) words.emplace_back("wake");
  return words;
}

std::optional<std::string> hello(const message::Hello& request, std::uint64_t session_id,
                                 server::Shared& shared, const outbound::Sender& out,
                                 const rt::queue::Sender<message::ByeReason>& bye, server::ConnKind kind) {
  if (request.proto == 0) {
    (void)outbound::reply(out, message::Error{request.id, ErrorCode::ProtoUnsupported});
    return std::nullopt;
  }
  const auto token = pairing::unb64_32(request.token);
  if (!token) return refuse(request, shared, out, kind);
  auto device = shared.store->lock()->verify(request.device_id, *token);
  if (!device) return refuse(request, shared, out, kind);
  std::string pc_id = shared.store->lock()->identity().pc_id;

  message::Welcome welcome{
      .id = request.id,
      .proto = kProto,
      .pc_id = std::move(pc_id),
      .name = shared.pc_name,
      .os = message::kThisOs,
      .features = features(shared.config),
      .bt_address = shared.config.bt_address,
      .macs = macs(shared.config),
  };
  if (!outbound::reply(out, std::move(welcome)).ok()) return std::nullopt;
  shared.activate(session_id, device->id, device->name, bye, server::is_remote(kind));
  return std::move(device->id);
}

}  // namespace quillmere::hello
