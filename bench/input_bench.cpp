// A phone's pointer move, from the phone's send to the X server reporting the motion to a
// window, against the round trip of a bare ping and pong on the same connection over loopback.
// The session injects through the desktop input sink into a headless X server of its own. Each
// is measured kRuns times, taking turns; the counters give both medians and their difference.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include "app/desktop/desktop_input.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/service/accept.hpp"
#include "platform/events.hpp"
#include "platform/reaper.hpp"
#include "support/server_state.hpp"
#include "support/test_phone.hpp"
#include "support/x_desktop.hpp"
#include "measure.hpp"

namespace {

namespace asio = boost::asio;
namespace qm = quillmere;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int kRuns = 1000;
constexpr auto kPhoneWait = std::chrono::seconds(10);

using quillmere::bench::median_us;
using quillmere::bench::must;

double us_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

void BM_MouseMoveToXServerAgainstPing(benchmark::State& state) {
  const auto xvfb = qm::test::Xvfb::start();
  must(xvfb != nullptr, "Xvfb");
  auto events = qm::events::Events::create();
  must(events.ok(), "X events");
  auto sink = std::make_shared<qm::desktop_input::DesktopInput>(*events, std::make_shared<qm::reaper::Reaper>());
  qm::test::XListener listener;
  listener.warp(500, 500);

  qm::test::ServerState server([&](qm::server::ServerConfig& c) { c.input = sink; });
  server.pair(qm::test::phone(1));
  const auto identity = server.store->lock()->identity();
  qm::rt::runtime::Runtime rt;
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(rt.executor(), [&]() { return qm::server::accept_loop(acceptor, server.shared); });
  auto tls = qm::net::ws::ClientTls::pinned(identity.cert);
  must(tls.ok(), "phone TLS");

  auto phone = rt.block_on([&]() -> asio::awaitable<qm::test::TestPhone> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    qm::net::ws::ClientTls pinned = *tls;
    auto connected = co_await qm::test::TestPhone::connect(std::move(s), std::move(pinned), kPhoneWait);
    must(connected.ok(), "phone");
    const qm::test::Phone who = qm::test::phone(1);
    const qm::message::Message hello = qm::message::Hello{1, 1, who.id, who.token_text()};
    must((co_await connected->send(hello)).ok(), "hello");
    must((co_await connected->recv()).ok(), "welcome");
    co_return std::move(*connected);
  });

  for (auto _ : state) {
    std::vector<double> moves, pings;
    for (int i = 0; i < kRuns; ++i) {
      // Left and right by one point in turn, so that every move is a motion.
      const qm::message::Message move = qm::message::MouseMove{i % 2 == 0 ? 1 : -1, 0};
      const auto sent = Clock::now();
      rt.block_on([&]() -> asio::awaitable<void> { must((co_await phone.send(move)).ok(), "move"); });
      const auto seen = listener.arrival(static_cast<std::size_t>(i) + 1);
      must(seen.has_value(), "motion");
      moves.push_back(us_since(sent, *seen));

      const qm::message::Message ping = qm::message::Ping{static_cast<std::uint64_t>(i)};
      pings.push_back(rt.block_on([&]() -> asio::awaitable<double> {
        const auto t0 = Clock::now();
        must((co_await phone.send(ping)).ok(), "ping");
        for (;;) {
          auto got = co_await phone.recv();
          must(got.ok(), "pong");
          const auto* m = std::get_if<qm::message::Message>(&*got);
          if (m && std::holds_alternative<qm::message::Pong>(*m)) break;
        }
        co_return us_since(t0, Clock::now());
      }));
    }
    state.counters["move_to_x_us"] = median_us(moves);
    state.counters["ping_pong_us"] = median_us(pings);
    state.counters["difference_us"] = median_us(moves) - median_us(pings);
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await phone.close(1000);
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_MouseMoveToXServerAgainstPing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
