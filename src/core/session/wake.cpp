#include "core/session/wake.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/server/shared.hpp"
#include "core/session/lan.hpp"
#include "core/state/identity.hpp"
#include "rt/runtime.hpp"
#include "proto/mac_address.hpp"
#include "proto/pairing.hpp"

namespace quillmere::wake {

namespace {

using message::ErrorCode;

// Logs a refused wake request as the server's refusal gate lets it.
void log_refused(server::Shared& shared, std::string_view reason, std::string_view who, std::string_view why) {
  shared.log_refusal(*log::get("quillmere_core::session"), reason, fmt::format("깨우기 거절: {}, {}", who, why));
}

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
    log_refused(shared, "wake protocol", server::kUnknownPhone, "프로토콜 버전 0은 지원하지 않음");
    answer(ErrorCode::ProtoUnsupported);
    co_return;
  }
  const auto token = pairing::unb64_32(request.token);
  std::optional<identity::PairedDevice> device;
  if (token) device = shared.store->lock()->verify(request.device_id, *token);
  if (!device) {
    if (server::is_remote(kind)) shared.refuse_remote(request.device_id, kRefusal);
    log_refused(shared, "wake unauthorized", server::kUnknownPhone, "짝 맺지 않은 기기이거나 토큰이 맞지 않음");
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
    log_refused(shared, "wake unsupported", device->name, "이 PC는 다른 컴퓨터를 깨우지 않음");
    answer(ErrorCode::Unsupported);
    co_return;
  }
  if (!within_limit(shared, device->id)) {
    log_refused(shared, "wake limit", device->name, "깨우기 요청이 너무 잦음");
    answer(ErrorCode::RateLimited);
    co_return;
  }
  // lan::wake reports every failure as a count of 0.
  // Named first: g++ 12 destroys a lambda passed straight into a coroutine call twice.
  auto job = [host, mac = *mac] { return lan::wake(*host, mac); };
  const unsigned sent = co_await rt::runtime::spawn_blocking(std::move(job));
  if (sent == 0) {
    log_refused(shared, "wake unsent", device->name, "깨우기 패킷을 보내지 못함");
    answer(ErrorCode::Unsupported);
    co_return;
  }
  if (server::is_remote(kind)) shared.log_remote_event(device->name, device->id, kEvent);
  outbound::send(out, message::WakeOk{request.id, sent});
}

}  // namespace quillmere::wake
