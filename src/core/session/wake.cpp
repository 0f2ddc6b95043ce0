#include "core/session/wake.hpp"

#include "core/server/shared.hpp"
#include "core/session/lan.hpp"
#include "core/state/identity.hpp"
#include "rt/runtime.hpp"
#include "proto/mac_address.hpp"
#include "proto/pairing.hpp"

namespace quillmere::wake {

namespace {

using message::ErrorCode;

// Whether the device may wake now; records the request when it may.
bool within_limit(server::Shared& shared, const std::string& device_id) {
  const auto now = rdp::OpenWindow::Clock::now();
  return shared.wake_windows.with([&](std::map<std::string, rdp::OpenWindow>& windows) {
    return windows[device_id].allow(now, shared.config.wakes_per_minute);
  });
}

}  // namespace

boost::asio::awaitable<void> wake_request(const message::Wake& request, server::Shared& shared,
                                          const outbound::Sender& out, server::ConnKind kind) {
  const auto answer = [&](ErrorCode code) { outbound::send(out, message::Error{request.id, code}); };
  if (request.proto == 0) {
    answer(ErrorCode::ProtoUnsupported);
    co_return;
  }
  const auto token = pairing::unb64_32(request.token);
  std::optional<identity::PairedDevice> device;
  if (token) device = shared.store->lock()->verify(request.device_id, *token);
  if (!device) {
    if (server::is_remote(kind)) shared.refuse_remote(request.device_id, kRefusal);
    answer(ErrorCode::Unauthorized);
    co_return;
  }
  const auto mac = mac_address::parse(request.mac);
  if (!mac) {
    answer(ErrorCode::BadRequest);
    co_return;
  }
  const std::shared_ptr<lan_host::LanHost> host = shared.config.lan;
  if (!host) {
    answer(ErrorCode::Unsupported);
    co_return;
  }
  if (!within_limit(shared, device->id)) {
    answer(ErrorCode::RateLimited);
    co_return;
  }
  // lan::wake reports every failure as a count of 0.
  // Named first: g++ 12 destroys a lambda passed straight into a coroutine call twice.
  auto job = [host, mac = *mac] { return lan::wake(*host, mac); };
  const unsigned sent = co_await rt::runtime::spawn_blocking(std::move(job));
  if (sent == 0) {
    answer(ErrorCode::Unsupported);
    co_return;
  }
  if (server::is_remote(kind)) shared.log_remote_event(device->name, device->id, kEvent);
  outbound::send(out, message::WakeOk{request.id, sent});
}

}  // namespace quillmere::wake
