#include "core/session/hello.hpp"

#include <utility>

namespace quillmere::hello {

namespace {

using message::ErrorCode;

std::optional<std::string> refuse(const message::Hello& request, const Context& c, Refusal why) {
  c.refused(request.device_id, why);
  const ErrorCode code = why == Refusal::OldProtocol ? ErrorCode::ProtoUnsupported : ErrorCode::Unauthorized;
  (void)c.reply(message::Error{request.id, code});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hello(const message::Hello& request, const Context& c) {
  if (request.proto == 0) return refuse(request, c, Refusal::OldProtocol);
  const auto token = pairing::unb64_32(request.token);
  if (!token) return refuse(request, c, Refusal::Unauthorized);
  std::optional<Device> device = c.verify(request.device_id, *token);
  if (!device) return refuse(request, c, Refusal::Unauthorized);

  message::Welcome welcome = c.welcome();
  welcome.id = request.id;
  welcome.proto = kProto;
  if (!c.reply(std::move(welcome))) return std::nullopt;
  c.activate(*device);
  return std::move(device->id);
}

}  // namespace quillmere::hello
