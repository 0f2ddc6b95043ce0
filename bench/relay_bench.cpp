// A 16 MiB download of binary frames to a phone over loopback, through the relay and directly,
// taking turns in one run. The frames come from a stand-in view that hands the session the next
// 64 KiB frame as soon as the last one was written (the way H.264 frames go out). Directly, the
// phone's TLS runs over its TCP connection to the session. Through the relay, the computer's
// relay link registers with a small relay of our own (our WebSocket server side on loopback, no
// checks), which announces a phone that connects to it, accepts the computer's tunnel and
// forwards the phone's bytes both ways in binary messages; the session then runs over the
// tunnel's pipe as in production. The relay and the phone run on a runtime of their own, so the
// computer's two worker threads carry only its own path. The counters give the median MiB/s of
// both paths and their ratio.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/net.hpp"
#include "net/ws.hpp"
#include "core/remote/relay.hpp"
#include "core/service/relay_link.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "core/service/accept.hpp"
#include "core/view/view.hpp"
#include "proto/pairing.hpp"
#include "support/server_state.hpp"
#include "support/session_fakes.hpp"
#include "support/test_phone.hpp"
#include "support/test_screen.hpp"
#include "measure.hpp"

namespace {

namespace asio = boost::asio;
namespace qm = quillmere;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using quillmere::bench::median_us;
using quillmere::bench::must;

constexpr std::size_t kDownloadBytes = 16 * 1024 * 1024;
constexpr std::size_t kFrameBytes = 65'536;
constexpr int kRuns = 7;  // of each path
constexpr auto kWait = std::chrono::seconds(10);
constexpr double kMiB = 1024.0 * 1024.0;

// The relay: the computer's first connection is its control link; each phone that connects
// (its bytes are the phone's TLS stream) is announced on it as "incoming", and the computer's
// next connection is that phone's tunnel.
class BenchRelay {
 public:
  explicit BenchRelay(const asio::any_io_executor& ex)
      : computers_(ex, {asio::ip::make_address("127.0.0.1"), 0}), phones_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(computers_.local_endpoint().port()) + "/relay"; }
  tcp::endpoint phone_endpoint() const { return phones_.local_endpoint(); }

  // Registers the computer, then serves phones until aborted.
  asio::awaitable<void> serve() {
    auto control = co_await accept_computer(qm::relay::kControlMessageBytes);
    const std::array<std::uint8_t, qm::relay::kNonceBytes> nonce{};
    const std::string challenge = R"({"nonce":")" + qm::pairing::b64(nonce) + R"(","type":"challenge"})";
    must((co_await control.write_text(challenge)).ok(), "challenge");
    must((co_await control.read()).ok(), "register");  // taken as it is
    must((co_await control.write_text(R"({"type":"registered"})")).ok(), "registered");
    const auto strand = qm::rt::task::strand_of(co_await asio::this_coro::executor);
    for (int n = 0;; ++n) {
      tcp::socket phone = co_await phones_.async_accept(asio::use_awaitable);
      qm::net::tune_stream(phone);
      const std::string incoming = R"({"session":"bench-)" + std::to_string(n) + R"(","type":"incoming"})";
      must((co_await control.write_text(incoming)).ok(), "incoming");
      qm::net::ws::Connection ws = co_await accept_computer(qm::relay::kTunnelMessageBytes);
      auto tunnel = std::make_shared<Tunnel>(std::move(ws), std::move(phone));
      must((co_await tunnel->ws.write_text(R"({"type":"ready"})")).ok(), "ready");
      // Both directions on this strand, where the tunnel's connection was made.
      tunnels_.start(strand, [tunnel] { return to_computer(tunnel); });
      tunnels_.start(strand, [tunnel] { return to_phone(tunnel); });
    }
  }

  // Once serve() was aborted: stops the tunnels' directions and waits for them.
  asio::awaitable<void> stop_tunnels() { (void)co_await tunnels_.shutdown(std::chrono::seconds(2)); }

 private:
  struct Tunnel {
    Tunnel(qm::net::ws::Connection w, tcp::socket p) : ws(std::move(w)), phone(std::move(p)) {}
    qm::net::ws::Connection ws;
    tcp::socket phone;
  };

  asio::awaitable<qm::net::ws::Connection> accept_computer(std::size_t max_message_bytes) {
    tcp::socket s = co_await computers_.async_accept(asio::use_awaitable);
    qm::net::tune_stream(s);
    const qm::net::ws::ServerOptions options{max_message_bytes, Clock::now() + kWait};
    qm::net::ws::Transport transport(std::move(s));
    auto accepted = co_await qm::net::ws::accept_plain(std::move(transport), options);
    must(accepted.ok(), "the computer's WebSocket");
    co_return std::move(*accepted);
  }

  // The phone's bytes, in binary messages of at most one tunnel chunk.
  static asio::awaitable<void> to_computer(std::shared_ptr<Tunnel> t) {
    std::vector<std::uint8_t> buffer(qm::relay::kTunnelChunkBytes);
    for (;;) {
      auto [error, n] = co_await t->phone.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      const std::span<const std::uint8_t> chunk(buffer.data(), n);
      auto sent = co_await t->ws.write_binary(chunk);
      if (!sent.ok()) break;
    }
    t->ws.shutdown();
  }

  static asio::awaitable<void> to_phone(std::shared_ptr<Tunnel> t) {
    for (;;) {
      auto message = co_await t->ws.read();
      if (!message.ok()) break;
      auto [error, n] = co_await asio::async_write(t->phone, asio::buffer(message->data), asio::as_tuple(asio::use_awaitable));
      if (error) break;
    }
    boost::system::error_code ignored;
    t->phone.shutdown(tcp::socket::shutdown_both, ignored);
  }

  tcp::acceptor computers_;
  tcp::acceptor phones_;
  qm::rt::task::Group tunnels_;
};

// The stand-in view's side: 16 MiB of frames, each handed over once the last one was written.
asio::awaitable<bool> push_frames(qm::rt::queue::Sender<qm::view::ViewOutput> out) {
  qm::view::Bytes frame(kFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t sent = 0; sent < kDownloadBytes; sent += kFrameBytes) {
    auto [delivered, written] = qm::rt::oneshot::channel<qm::Unit>();
    qm::view::ViewOutput item{qm::view::ViewOutput::Video{frame, std::move(delivered)}};
    auto queued = co_await out.send(std::move(item));
    if (!queued.ok()) co_return false;
    auto acknowledged = co_await std::move(written).recv();
    if (!acknowledged.ok()) co_return false;
  }
  co_return true;
}

// The computer: a server's shared state with one paired phone, access from outside on, the
// stand-in view, its accept loop for direct sessions and its relay link.
struct Computer {
  qm::test::FakeViews views;
  qm::test::ServerState server;
  qm::rt::runtime::Runtime rt;

  Computer()
      : server([](qm::server::ServerConfig& c) { c.screen = std::make_shared<qm::test::TestScreen>(); },
               qm::server::SessionParts{views.runner(), {}, {}}) {
    server.pair(qm::test::phone(1));
    server.edit_settings([](qm::settings::Settings& s) {
      s.allow_remote = true;
      s.allow_screen_view = true;
    });
  }
};

// One download: connect (directly or through the relay), hello, view_start, then the time from
// the first frame to the phone's last byte, in microseconds.
double download_us(Computer& pc, qm::rt::runtime::Runtime& outside, const tcp::endpoint& at,
                   const qm::net::ws::ClientTls& tls) {
  return outside.block_on([&]() -> asio::awaitable<double> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(at, asio::use_awaitable);
    qm::net::ws::ClientTls pinned = tls;
    qm::net::ws::Transport transport(std::move(s));
    auto phone = co_await qm::test::TestPhone::connect(std::move(transport), std::move(pinned), kWait);
    if (!phone.ok()) throw std::runtime_error("phone at port " + std::to_string(at.port()) + ": " + phone.error().text);
    const qm::test::Phone who = qm::test::phone(1);
    const qm::message::Message hello = qm::message::Hello{1, 1, who.id, who.token_text()};
    must((co_await phone->send(hello)).ok(), "hello");
    const std::size_t view = pc.views.count();
    const qm::message::Message start = qm::message::ViewStart{2, 1280, 720, 0, std::nullopt, std::nullopt};
    must((co_await phone->send(start)).ok(), "view_start");
    const auto starting_until = Clock::now() + kWait;
    while (pc.views.count() == view) {
      must(Clock::now() < starting_until, "the view started");
      co_await qm::rt::time::sleep_for(std::chrono::milliseconds(1));
    }

    const auto started = Clock::now();
    auto pushing = qm::rt::task::spawn(pc.rt.executor(), [out = pc.views.at(view).out]() mutable {
      return push_frames(std::move(out));
    });
    std::size_t received = 0;
    while (received < kDownloadBytes) {
      auto in = co_await phone->recv();
      must(in.ok(), "frames");
      if (const auto* bytes = std::get_if<qm::test::Bytes>(&*in)) received += bytes->size();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    auto pushed = co_await pushing.join();
    must(pushed.ok() && *pushed, "every frame pushed");
    must((co_await phone->close(1000)).ok(), "close");
    co_return us;
  });
}

void BM_RelayedDownloadAgainstDirect(benchmark::State& state) {
  Computer pc;
  qm::rt::runtime::Runtime outside;
  BenchRelay relay(outside.executor());
  auto relay_task = qm::rt::task::spawn(outside.executor(), [&relay] { return relay.serve(); });

  qm::relay::RelayConfig config = qm::relay::RelayConfig::production();
  config.url = relay.url();
  auto link = qm::rt::task::spawn(pc.rt.executor(), [shared = pc.server.shared, config,
                                                      confirms = std::move(*pc.server.confirms)]() mutable {
    return qm::relay_link::run(shared, config, std::move(confirms));
  });
  tcp::acceptor listener(pc.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(pc.rt.executor(), [&]() { return qm::server::accept_loop(listener, pc.server.shared); });
  const auto registering_until = Clock::now() + kWait;
  while (*pc.server.shared->relay_status.borrow() != qm::relay::RelayStatus::Online) {
    must(Clock::now() < registering_until, "the relay link registered");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto phone_tls = qm::net::ws::ClientTls::pinned(pc.server.store->lock()->identity().cert);
  must(phone_tls.ok(), "phone TLS");

  for (auto _ : state) {
    std::vector<double> direct, relayed;
    for (int i = 0; i < kRuns; ++i) {
      direct.push_back(download_us(pc, outside, listener.local_endpoint(), *phone_tls));
      relayed.push_back(download_us(pc, outside, relay.phone_endpoint(), *phone_tls));
    }
    const double direct_mibps = kDownloadBytes / kMiB / (median_us(direct) / 1e6);
    const double relayed_mibps = kDownloadBytes / kMiB / (median_us(relayed) / 1e6);
    state.counters["direct_MiBps"] = direct_mibps;
    state.counters["relayed_MiBps"] = relayed_mibps;
    state.counters["ratio"] = relayed_mibps / direct_mibps;
  }

  pc.server.shutdown->send(true);
  pc.rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await link.join();
    (void)co_await loop.abort_and_join();
    (void)co_await pc.server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
  (void)outside.block_on([&]() { return relay_task.abort_and_join(); });
  outside.block_on([&]() { return relay.stop_tunnels(); });
}
BENCHMARK(BM_RelayedDownloadAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
