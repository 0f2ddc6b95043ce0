// The accept loop over loopback TCP: admission of local-network and outside-direct connections
// before any TLS byte, with sessions the test phone talks to.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "core/server/admission.hpp"
#include "core/server/shared.hpp"
#include "core/service/accept.hpp"
#include "proto/message.hpp"
#include "support/log_capture.hpp"
#include "support/server_state.hpp"
#include "support/test_phone.hpp"

namespace quillmere::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using test::ServerState;
using test::TestPhone;

constexpr auto kPhoneWait = 5s;    // bounds every wait of a phone, so a fault fails, not hangs
constexpr auto kClosedWithin = 2s;  // a refused connection ends long before the handshake deadline

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

class AcceptTest : public ::testing::Test {
 protected:
  ~AcceptTest() override {
    if (server) runtime.block_on([&]() -> asio::awaitable<void> { co_await server->shutdown(); });
  }

  // A server on 127.0.0.1 and a port the system picks, with phone 1 paired.
  void start(const ServerState::Adjust& adjust = {}) {
    world.emplace([&](ServerConfig& c) {
      c.bind_address = kLoopback;
      c.ports = {0};
      if (adjust) adjust(c);
    });
    world->pair(test::phone(1));
    const ServiceParts parts{world->store, world->shared->gate, nullptr, world->shared->rdp_log,
                             world->shared->remote_log};
    auto started = start_with(runtime.executor(), world->shared->config, parts);
    if (!started.ok()) throw std::runtime_error("the server did not start: " + started.error());
    server.emplace(std::move(*started));
  }

  tcp::endpoint at() const { return {kLoopback, server->port()}; }
  Shared& shared() { return *server->shared(); }
  void open_mapping() {
    shared().direct_status.send({direct::DirectStatus::Open{{asio::ip::make_address_v4("203.0.113.7"), 40000}}});
  }

  // A phone through TLS and WebSocket: the server admitted it.
  asio::awaitable<TestPhone> admitted_phone() {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(at(), asio::use_awaitable);
    test::Bytes cert = world->store->lock()->identity().cert;  // the lock is not held across the wait
    auto phone = co_await TestPhone::connect(std::move(socket), std::move(cert), kPhoneWait);
    if (!phone.ok()) throw std::runtime_error("the phone was not admitted: " + phone.error().text);
    co_return std::move(*phone);
  }

  // A phone that said hello as phone 1 and got its welcome.
  asio::awaitable<TestPhone> welcomed_phone() {
    TestPhone phone = co_await admitted_phone();
    co_await say_hello(phone);
    co_return phone;
  }

  static asio::awaitable<void> say_hello(TestPhone& phone) {
    const test::Phone who = test::phone(1);
    const message::Message hello = message::Hello{1, 1, who.id, who.token_text()};
    if (!(co_await phone.send(hello)).ok()) throw std::runtime_error("hello not sent");
    auto welcome = co_await phone.recv();
    if (!welcome.ok() || !std::holds_alternative<message::Message>(*welcome) ||
        !std::holds_alternative<message::Welcome>(std::get<message::Message>(*welcome))) {
      throw std::runtime_error("no welcome");
    }
  }

  // Whether a plain TCP connection is closed by the server before it sends anything, well
  // before any handshake deadline.
  asio::awaitable<bool> closed_at_once() {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(at(), asio::use_awaitable);
    char byte = 0;
    auto read = co_await rt::time::timeout(
        kClosedWithin, asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
    if (!read.ok()) co_return false;
    const auto [error, n] = *read;
    co_return error == asio::error::eof && n == 0;
  }

  // A plain TCP connection to the server.
  asio::awaitable<tcp::socket> connected() {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(at(), asio::use_awaitable);
    co_return socket;
  }

  // Waits until the local slots are `held`, `spoken` of them by peers that sent a byte; false
  // when they are not by kPhoneWait.
  asio::awaitable<bool> slots_become(std::size_t held, std::size_t spoken) {
    const auto until = std::chrono::steady_clock::now() + kPhoneWait;
    const auto reached = [&](Pending& p) {
      std::size_t n = 0;
      for (const auto& [number, slot] : p.local) n += slot.spoke ? 1 : 0;
      return p.local.size() == held && n == spoken;
    };
    while (!shared().pending.with(reached)) {
      if (std::chrono::steady_clock::now() > until) co_return false;
      co_await rt::time::sleep_for(5ms);
    }
    co_return true;
  }

  // Whether the server closes `socket` soon.
  static asio::awaitable<bool> closed_soon(tcp::socket& socket) {
    char byte = 0;
    auto read = co_await rt::time::timeout(
        kClosedWithin, asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
    co_return read.ok() && std::get<0>(*read) == asio::error::eof;
  }

  template <class F>
  void run_test(F body) {
    runtime.block_on(std::move(body));
  }

  rt::runtime::Runtime runtime;
  std::optional<ServerState> world;
  std::optional<ServerHandle> server;
};

TEST_F(AcceptTest, TheFifthWaitingConnectionFromOneAddressIsClosedUntilOneAuthenticates) {
  start();
  auto logger = log::get("quillmere_core::server");
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  test::LogCapture log(logger, 8);
  run_test([&]() -> asio::awaitable<void> {
    std::vector<TestPhone> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(co_await admitted_phone());
    EXPECT_TRUE(co_await closed_at_once());
    EXPECT_NE(log.last().find("[info]"), std::string::npos) << log.last();
    EXPECT_NE(log.last().find("인증 전 연결이 너무 많아 127.0.0.1 연결을 닫습니다"), std::string::npos) << log.last();
    // A flood of them is one line a minute, so that no peer can fill the log.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await closed_at_once());
    EXPECT_EQ(log.count("인증 전 연결이 너무 많아"), 1u);

    // Authentication gives the slot back at once, not at the session's end.
    co_await say_hello(waiting[0]);
    TestPhone fifth = co_await admitted_phone();
    shared().pending.with([](const Pending& p) {
      EXPECT_EQ(p.local.size(), 4u);
      EXPECT_EQ(p.from(kLoopback), 4u);
    });
    EXPECT_EQ(server->active_device(), "phone-1");
    EXPECT_FALSE(server->active_remote()) << "a local-network session";
  });
  logger->set_level(level);
}

TEST_F(AcceptTest, ASilentConnectionsSlotGoesToANewerOneAndASpokenOneKeepsIts) {
  start();
  run_test([&]() -> asio::awaitable<void> {
    // Four from one address: the first two send the first byte of a TLS record and wait.
    std::vector<tcp::socket> held;
    for (int i = 0; i < 4; ++i) held.push_back(co_await connected());
    EXPECT_TRUE(co_await slots_become(4, 0));
    const char record_start = 0x16;
    for (int i = 0; i < 2; ++i) co_await asio::async_write(held[i], asio::buffer(&record_start, 1), asio::use_awaitable);
    EXPECT_TRUE(co_await slots_become(4, 2));

    // A phone from the same address takes the oldest silent connection's slot and is welcomed.
    TestPhone phone = co_await welcomed_phone();
    EXPECT_TRUE(co_await closed_soon(held[2]));
    EXPECT_TRUE(co_await slots_become(3, 2)) << "the phone gave its slot back at authentication";

    // With the last silent one talking too, a new silent connection takes the free slot and then
    // gives it to the next; the three that spoke keep theirs.
    co_await asio::async_write(held[3], asio::buffer(&record_start, 1), asio::use_awaitable);
    tcp::socket fourth = co_await connected();
    EXPECT_TRUE(co_await slots_become(4, 3));
    tcp::socket fifth = co_await connected();
    EXPECT_TRUE(co_await closed_soon(fourth));
    EXPECT_TRUE(co_await slots_become(4, 3));
  });
}

TEST_F(AcceptTest, AClosedLanGateClosesLocalPeersWithoutAWord) {
  start();
  test::LogCapture log(log::get("quillmere_core::server"), 8);
  run_test([&]() -> asio::awaitable<void> {
    shared().config.lan_gate->set_open(false);
    EXPECT_TRUE(co_await closed_at_once());
    EXPECT_TRUE(log.lines().empty());
    shared().config.lan_gate->set_open(true);
    (void)co_await admitted_phone();
  });
}

TEST_F(AcceptTest, APeerThatIsNotPrivateIsAdmittedOnlyWhileTheMappingIsOpen) {
  start([](ServerConfig& c) { c.is_private = [](const asio::ip::address&) { return false; }; });
  world->edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  run_test([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await closed_at_once()) << "the mapping is off";
    open_mapping();
    // The LAN gate is for local peers only.
    shared().config.lan_gate->set_open(false);
    TestPhone phone = co_await welcomed_phone();
    EXPECT_TRUE(server->active_remote()) << "an outside-direct session";
    shared().pending.with([](const Pending& p) {
      EXPECT_TRUE(p.local.empty());
      EXPECT_EQ(p.direct, 0u);  // given back at authentication
    });
  });
}

TEST_F(AcceptTest, TheRoutersOwnAddressCountsAsOutsideWhileTheMappingIsOpen) {
  start();
  world->edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  shared().router_ip.with([](std::optional<asio::ip::address_v4>& ip) { ip = kLoopback.to_v4(); });
  shared().config.lan_gate->set_open(false);
  run_test([&]() -> asio::awaitable<void> {
    // Not open yet: the router's address is a local peer, and the LAN gate is closed.
    EXPECT_TRUE(co_await closed_at_once());
    open_mapping();
    TestPhone phone = co_await welcomed_phone();
    EXPECT_TRUE(server->active_remote());
  });
}

TEST(ServerStart, BindsTheFirstFreePortOfTheList) {
  rt::runtime::Runtime runtime;
  const auto ex = runtime.executor();
  // Four ports held by listeners of the test, then one that is free.
  std::vector<tcp::acceptor> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 5; ++i) {
    held.emplace_back(ex, tcp::endpoint(kLoopback, 0));
    ports.push_back(held.back().local_endpoint().port());
  }
  held.pop_back();
  auto listener = bind_first(ex, kLoopback, ports);
  ASSERT_TRUE(listener.ok()) << listener.error();
  EXPECT_EQ(listener->local_endpoint().port(), ports.back());

  ports.pop_back();  // every port taken
  auto none = bind_first(ex, kLoopback, ports);
  ASSERT_FALSE(none.ok());
  std::string named;
  for (const std::uint16_t port : ports) named += (named.empty() ? "" : ", ") + std::to_string(port);
  EXPECT_EQ(none.error(), "포트 " + named + "을(를) 열 수 없음: " +
                              boost::system::error_code(asio::error::address_in_use).message());
  auto empty = bind_first(ex, kLoopback, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), kNoPortAvailable);
}

}  // namespace
}  // namespace quillmere::server
