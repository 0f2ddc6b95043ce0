#include "core/service/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "core/remote/direct.hpp"
#include "core/server/admission.hpp"
#include "core/server/shared.hpp"
#include "core/session/session.hpp"
#include "net/net.hpp"
#include "rt/repeat_log.hpp"
#include "rt/time.hpp"

namespace quillmere::server {

namespace {

using tcp = asio::ip::tcp;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("quillmere_core::server");
  return l;
}

// An IPv4 peer that reached a dual-stack listener arrives as ::ffff:a.b.c.d; one phone must count
// under one address.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Whether a connection from `peer` comes from outside the home.
bool from_outside(Shared& shared, const asio::ip::address& peer) {
  if (!shared.config.is_private(peer)) return true;
  const direct::DirectStatus status = *shared.direct_status.borrow();
  const auto router = shared.router_ip.with([](const std::optional<asio::ip::address_v4>& ip) { return ip; });
  return direct::through_router(status, router, peer);
}

// The admission slot for a connection from `peer`, and the kind of its session; none when it is
// refused.
std::optional<std::pair<PendingPermit, ConnKind>> admit(const std::shared_ptr<Shared>& shared,
                                                        const asio::ip::address& peer) {
  if (from_outside(*shared, peer)) {
    auto permit = reserve_direct(shared);
    if (!permit) return std::nullopt;
    return std::pair{std::move(*permit), ConnKind::Direct};
  }
  if (!shared->config.lan_gate->is_open()) return std::nullopt;
  auto permit = try_pending(shared, peer);
  if (!permit) return std::nullopt;
  return std::pair{std::move(*permit), ConnKind::Lan};
}

void start_session(tcp::socket socket, const std::shared_ptr<Shared>& shared, PendingPermit permit, ConnKind kind) {
  net::tune_stream(socket);
  const std::uint64_t id = shared->next_session_id();
  const auto ex = socket.get_executor();
  shared->tracker.start(ex, [shared, id, kind, s = std::move(socket), p = std::move(permit)]() mutable {
    return session::run(std::move(s), shared, id, std::move(p), kind, session::ViewLimit{});
  });
}

// The next connection and its peer's address, or the error that came instead. An abort of the
// accept loop's task ends the wait by throwing.
asio::awaitable<Result<std::pair<tcp::socket, asio::ip::address>, boost::system::error_code>> next_connection(
    tcp::acceptor& listener) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return Err(error);
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) co_return Err(error);
  std::pair<tcp::socket, asio::ip::address> connection(std::move(socket), unmapped(peer.address()));
  co_return connection;
}

// A listener bound to `endpoint`. The address is reused as usual for servers, so that a restart
// is not refused while connections of the last run linger.
Result<tcp::acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec);
  return listener;
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& listener, std::shared_ptr<Shared> shared) {
  rt::repeat_log::RepeatLog errors;  // an error that lasts (no file descriptors left) comes back every pause
  for (;;) {
    auto next = co_await next_connection(listener);
    if (!next.ok()) {
      const std::string text = next.error().message();
      if (const auto due = errors.failed(rt::time::Clock::now(), text)) {
        logger()->warn("연결 받기 오류 (잠시 뒤 계속): {}{}", text, rt::repeat_log::left_out_tail(*due));
      }
      co_await rt::time::sleep_for(kAcceptErrorPause);
      continue;
    }
    if (errors.cleared()) logger()->info("연결 받기가 다시 됩니다");
    auto& [socket, peer] = *next;
    // A refused connection is closed as its socket goes out of scope.
    if (auto admitted = admit(shared, peer)) {
      start_session(std::move(socket), shared, std::move(admitted->first), admitted->second);
    }
  }
}

Result<tcp::acceptor, std::string> bind_first(const asio::any_io_executor& ex, const asio::ip::address& address,
                                              std::span<const std::uint16_t> ports) {
  if (ports.empty()) return Err(std::string(kNoPortAvailable));
  std::string error;
  std::string tried;
  for (const std::uint16_t port : ports) {
    auto listener = listen_on(ex, tcp::endpoint(address, port));
    if (listener.ok()) return std::move(*listener);
    error = listener.error().message();
    if (!tried.empty()) tried += ", ";
    tried += std::to_string(port);
  }
  return Err("포트 " + tried + "을(를) 열 수 없음: " + error);
}

}  // namespace quillmere::server
