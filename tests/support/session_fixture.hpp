#pragma once
// The fixture of the session's tests: one runtime, a server's shared state with two paired
// phones, and sessions started over a pipe or loopback TCP with a test phone on the other end.
// Header-only, so that only the core's tests build it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "net/net.hpp"
#include "net/pipe.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "core/session/session.hpp"
#include "proto/message.hpp"
#include "support/server_state.hpp"
#include "support/test_phone.hpp"

namespace quillmere::session::fixture {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using message::ByeReason;
using message::ErrorCode;
using message::Message;
using server::ConnKind;
using test::ServerState;
using test::TestPhone;
using tcp = asio::ip::tcp;
using ErrorKind = net::ws::Error::Kind;

constexpr auto kPhoneWait = 5s;  // bounds every wait of the phone, so a fault fails, not hangs
// A session deadline a test does not wait for: never reached, however loaded the machine.
constexpr auto kUnreached = 10min;
// The handshake and idle deadlines of the tests that wait for them (DeadlineTest): short, with
// room for a TLS handshake and a round trip on a loaded machine.
constexpr auto kHandshake = 1s;
constexpr auto kIdle = 1s;

// The session tests' configuration: deadlines never reached; of the status pushes only `relay`
// (the others have their own test).
inline void test_config(server_config::ServerConfig& c) {
  c.rdp_offered = false;
  c.handshake = kUnreached;
  c.idle = kUnreached;
}

// The same with the handshake and idle deadlines short, for the tests of those deadlines.
inline void short_deadlines(server_config::ServerConfig& c) {
  test_config(c);
  c.handshake = kHandshake;
  c.idle = kIdle;
}

inline std::string json_of(const Message& m) { return message::encode(m); }
inline std::string error_text(std::optional<std::uint64_t> id, ErrorCode code) { return json_of(message::Error{id, code}); }
inline std::string bye_text(ByeReason r) { return json_of(message::Bye{r}); }

inline message::Hello hello_of(const test::Phone& p, std::uint64_t id = 1, std::uint32_t proto = 1) {
  return message::Hello{id, proto, p.id, p.token_text()};
}

// A session under test and the phone talking to it, on one runtime.
class SessionTest : public ::testing::Test {
 public:
  explicit SessionTest(const ServerState::Adjust& adjust = test_config, server::SessionParts parts = {})
      : world(adjust, std::move(parts)) {
    world.pair(test::phone(1));
    world.pair(test::phone(2));
  }

  ~SessionTest() override {
    // No session task outlives its connection, and nothing stays active.
    world.shared->tracker.close();
    auto ended = runtime.block_on([&]() -> asio::awaitable<bool> {
      co_return (co_await world.shared->tracker.wait_for(3s)).ok();
    });
    EXPECT_TRUE(ended) << "a session task was left running";
    EXPECT_EQ(world.shared->active_device(), std::nullopt);
    world.shared->pending.with([](const server::Pending& p) {
      EXPECT_TRUE(p.local.empty());
      EXPECT_EQ(p.relay, 0u);
      EXPECT_EQ(p.direct, 0u);
    });
  }

  // The admission slot the accept loop or the relay tunnel would give for this kind.
  server::PendingPermit permit(ConnKind kind) {
    auto p = kind == ConnKind::Lan     ? server::try_pending(world.shared, asio::ip::make_address("127.0.0.1"))
             : kind == ConnKind::Relay ? server::reserve_remote(world.shared)
                                       : server::reserve_direct(world.shared);
    if (!p) throw std::runtime_error("no admission slot");
    return std::move(*p);
  }

  // Runs a session of `kind` over `stream` as a member of the server's tracker.
  void spawn_session(const asio::any_io_executor& ex, net::ws::Transport stream, ConnKind kind,
                     server::PendingPermit slot) {
    auto shared = world.shared;
    world.shared->tracker.start(ex, [shared, kind, s = std::move(stream), p = std::move(slot),
                                     limit = view_limit]() mutable {
      const std::uint64_t id = shared->next_session_id();
      return run(std::move(s), shared, id, std::move(p), kind, limit);
    });
  }

  // Starts a session over one end of a pipe and gives the other end, for the phone. `slot`: one
  // taken earlier; else one is taken now.
  net::pipe::End start(const asio::any_io_executor& ex, ConnKind kind = ConnKind::Lan,
                       std::optional<server::PendingPermit> slot = std::nullopt) {
    auto [pc, phone] = net::pipe::make(ex);
    if (!slot) slot.emplace(permit(kind));
    spawn_session(ex, std::move(pc), kind, std::move(*slot));
    return std::move(phone);
  }

  // Starts a local-network session over a loopback TCP connection and gives the phone's socket.
  asio::awaitable<tcp::socket> start_tcp() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone(ex);
    co_await phone.async_connect(listener.local_endpoint(), asio::use_awaitable);
    tcp::socket pc = co_await listener.async_accept(asio::use_awaitable);
    net::tune_stream(pc);
    spawn_session(ex, std::move(pc), ConnKind::Lan, permit(ConnKind::Lan));
    co_return phone;
  }

  // A phone connected through TLS and WebSocket to a new session, over a pipe or over TCP.
  asio::awaitable<TestPhone> connect(ConnKind kind = ConnKind::Lan, bool over_tcp = false) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<net::ws::Transport> transport;
    if (over_tcp) {
      transport.emplace(co_await start_tcp());
    } else {
      transport.emplace(start(ex, kind));
    }
    test::Bytes cert = cert_der();
    auto phone = co_await TestPhone::connect(std::move(*transport), std::move(cert), kPhoneWait);
    if (!phone.ok()) throw std::runtime_error("phone did not connect: " + phone.error().text);
    co_return std::move(*phone);
  }

  // A phone that said hello as `p` and read its welcome.
  asio::awaitable<TestPhone> authenticated(const test::Phone& p, ConnKind kind = ConnKind::Lan, bool over_tcp = false) {
    TestPhone phone = co_await connect(kind, over_tcp);
    const Message hello = hello_of(p);
    co_await phone.send(hello);
    auto welcome = co_await phone.recv();
    if (!welcome.ok() || !std::holds_alternative<Message>(*welcome) ||
        !std::holds_alternative<message::Welcome>(std::get<Message>(*welcome))) {
      throw std::runtime_error("no welcome");
    }
    co_return std::move(phone);
  }

  template <class F>
  void run_test(F body) {
    runtime.block_on(std::move(body));
  }

  // Waits until every session has ended, so that nothing is logged any more (a test's log
  // capture may go then); at most kPhoneWait.
  void settle() {
    const bool ended = runtime.block_on([&]() -> asio::awaitable<bool> {
      const auto until = rt::time::Clock::now() + kPhoneWait;
      while (world.shared->tracker.size() > 0) {
        if (rt::time::Clock::now() >= until) co_return false;
        co_await rt::time::sleep_for(10ms);
      }
      co_return true;
    });
    EXPECT_TRUE(ended) << "a session is still running";
  }

  // Outside access on (a relay key is made and published) or off.
  void allow_remote(bool on) {
    world.edit_settings([on](settings::Settings& s) { s.allow_remote = on; });
  }
  test::Bytes cert_der() { return world.store->lock()->identity().cert; }

  rt::runtime::Runtime runtime;
  ServerState world;
  ViewLimit view_limit;  // what a relay announced for the sessions started from now on
};

// A session whose handshake and idle deadlines pass in the test.
class DeadlineTest : public SessionTest {
 public:
  DeadlineTest() : SessionTest(short_deadlines) {}
};

// Waits until `done` holds, at most kPhoneWait; the session runs on other threads.
template <class F>
asio::awaitable<bool> eventually(F done) {
  const auto until = rt::time::Clock::now() + kPhoneWait;
  while (!done()) {
    if (rt::time::Clock::now() >= until) co_return false;
    co_await rt::time::sleep_for(10ms);
  }
  co_return true;
}

// What the phone got, as text: the message's JSON, or the size of a binary message.
inline std::string shown(const test::Incoming& in) {
  if (const auto* m = std::get_if<Message>(&in)) return json_of(*m);
  return "binary " + std::to_string(std::get<test::Bytes>(in).size());
}

// The next message as text, or the error's text.
inline asio::awaitable<std::string> next_text(TestPhone& phone) {
  auto m = co_await phone.recv();
  co_return m.ok() ? shown(*m) : "error: " + m.error().text;
}

// Every message the phone got until the connection ended, and how it ended.
struct Seen {
  std::vector<std::string> texts;
  net::ws::Error::Kind end;
};

inline asio::awaitable<Seen> until_end(TestPhone& phone) {
  auto drained = co_await phone.drain();
  Seen seen{{}, drained.end.kind};
  for (const auto& in : drained.received) seen.texts.push_back(shown(in));
  co_return seen;
}

}  // namespace quillmere::session::fixture
