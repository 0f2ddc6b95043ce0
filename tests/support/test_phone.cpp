#include "support/test_phone.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "net/net.hpp"

namespace quillmere::test {

namespace {

using net::ws::Error;

// Larger than anything the computer sends, so that the phone refuses nothing the computer may.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
constexpr std::uint16_t kWssPort = 443;
constexpr const char* kTarget = "/";

Error timed_out() { return Error{Error::Kind::Timeout, std::nullopt, "the test phone's time limit passed"}; }

// The server as the phone names it (Host header, TLS server name): the address it dialled, or
// "localhost" over a pipe.
std::pair<std::string, std::uint16_t> server_name(const net::ws::Transport& transport) {
  if (const auto* socket = std::get_if<asio::ip::tcp::socket>(&transport)) {
    boost::system::error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (!ec) return {peer.address().to_string(), peer.port()};
  }
  return {"localhost", kWssPort};
}

}  // namespace

asio::awaitable<Result<TestPhone, Error>> TestPhone::connect(net::ws::Transport transport, Bytes certificate,
                                                             Clock::duration limit) {
  auto tls = net::ws::ClientTls::pinned(certificate);
  if (!tls.ok()) co_return Err(Error{Error::Kind::Failed, std::nullopt, tls.error()});
  co_return co_await connect(std::move(transport), std::move(*tls), limit);
}

asio::awaitable<Result<TestPhone, Error>> TestPhone::connect(net::ws::Transport transport, net::ws::ClientTls tls,
                                                             Clock::duration limit) {
  // Nagle's algorithm would hold small messages back up to 40 ms.
  if (auto* socket = std::get_if<asio::ip::tcp::socket>(&transport)) net::tune_stream(*socket);
  auto [host, port] = server_name(transport);
  net::ws::ClientOptions options{std::move(host), port, kTarget, kMaxMessageBytes, Clock::now() + limit};
  auto connection = co_await net::ws::connect(std::move(transport), std::move(tls), std::move(options));
  if (!connection.ok()) co_return Err(connection.error());
  co_return TestPhone(std::move(*connection), limit);
}

asio::awaitable<Status<Error>> TestPhone::send(const message::Message& m) {
  co_return co_await send_text(message::encode(m));
}

asio::awaitable<Status<Error>> TestPhone::send_text(std::string text) {
  co_return co_await bounded(Clock::now() + limit_, connection_.write_text(text));
}

asio::awaitable<Status<Error>> TestPhone::send_binary(std::span<const std::uint8_t> bytes) {
  co_return co_await bounded(Clock::now() + limit_, connection_.write_binary(bytes));
}

asio::awaitable<Status<Error>> TestPhone::close(std::uint16_t code) {
  co_return co_await bounded(Clock::now() + limit_, connection_.close(code));
}

asio::awaitable<Result<Incoming, Error>> TestPhone::recv() { co_return co_await recv_until(Clock::now() + limit_); }

asio::awaitable<Drained> TestPhone::drain() {
  const auto deadline = Clock::now() + limit_;
  std::vector<Incoming> received;
  for (;;) {
    auto next = co_await recv_until(deadline);
    if (!next.ok()) co_return Drained{std::move(received), std::move(next.error())};
    received.push_back(std::move(*next));
  }
}

asio::awaitable<Result<Incoming, Error>> TestPhone::recv_until(Clock::time_point deadline) {
  auto m = co_await bounded(deadline, connection_.read());
  if (!m.ok()) co_return Err(std::move(m.error()));
  if (m->kind == net::ws::MessageKind::Binary) co_return Incoming(Bytes(m->data.begin(), m->data.end()));
  auto decoded = message::decode(m->data);
  if (!decoded.ok()) co_return Err(Error{Error::Kind::Failed, std::nullopt, "not a message: " + m->data});
  co_return Incoming(std::move(*decoded));
}

// Runs `op` until it ends or `deadline` passes; then the connection is shut down, which ends
// `op` without cancelling it mid-frame, and a failed `op` is reported as Timeout.
template <class T>
asio::awaitable<Result<T, Error>> TestPhone::bounded(Clock::time_point deadline,
                                                     asio::awaitable<Result<T, Error>> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  std::optional<Result<T, Error>> result;
  bool expired = false;
  auto run = [&]() -> asio::awaitable<void> {
    result.emplace(co_await std::move(op));
    timer.cancel();
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    if (result) co_return;  // `op` ended before this began, its cancel of the timer too early
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || result) co_return;
    expired = true;
    connection_.shutdown();
  };
  auto [order, run_error, watchdog_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, run, asio::deferred),
                                                       asio::co_spawn(ex, watchdog, asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (run_error) std::rethrow_exception(run_error);
  if (watchdog_error) std::rethrow_exception(watchdog_error);
  if (expired && !result->ok()) co_return Err(timed_out());
  co_return std::move(*result);
}

}  // namespace quillmere::test
