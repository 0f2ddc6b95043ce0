#include "core/session/hello.hpp"

#include <utility>

namespace quillmere::hello {

namespace {

using message::ErrorCode;

std::optional<std::string> refuse(const message::Hello& request, const Context& c) {
  c.refused(request.device_id);
  (void)c.reply(message::Error{request.id, ErrorCode::Unauthorized});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hello(const message::Hello& request, const Context& c) {
  if (request.proto == 0) {
    (void)c.reply(message::Error{request.id, ErrorCode::ProtoUnsupported});
    return std::nullopt;
  }
  const auto token = pairing::unb64_32(request.token);
  if (!token) return refuse(request, c);
  std::optional<Device> device = c.verify(request.device_id, *token);
  if (!device) return refuse(request, c);

  message::Welcome welcome = c.welcome();
  welcome.id = request.id;
  welcome.proto = kProto;
  if (!c.reply(std::move(welcome))) return std::nullopt;
  c.activate(*device);
  return std::move(device->id);
}

}  // namespace quillmere::hello
