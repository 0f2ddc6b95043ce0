#include "core/service/relay_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "net/pipe.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/session_fixture.hpp"

namespace quillmere::relay_link {
namespace {

using namespace std::chrono_literals;

// The address rules refuse before anything is sent: none of these reaches the network.
TEST(Dial, RefusesAddressesOutsideTheRules) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"ws://example.com/quillmere/relay/v1/pc", "암호화하지 않은 연결은 이 컴퓨터로만: example.com"},
      {"ws://10.0.0.1:80/pc", "암호화하지 않은 연결은 이 컴퓨터로만: 10.0.0.1"},
      {"ws://[::2]/pc", "암호화하지 않은 연결은 이 컴퓨터로만: [::2]"},
      {"http://127.0.0.1/pc", "모르는 방식: http"},
      {"ftp://localhost/pc", "모르는 방식: ftp"},
      {"wss:///pc", "호스트 없음"},
  };
  rt::runtime::Runtime runtime;
  for (const auto& c : cases) {
    auto dialed = runtime.block_on([&]() { return dial(c.url, relay::kControlMessageBytes, 1s); });
    ASSERT_FALSE(dialed.ok()) << c.url;
    EXPECT_EQ(dialed.error().kind, RelayError::Kind::Address) << c.url;
    EXPECT_EQ(dialed.error().text, c.text) << c.url;
  }
  auto unparsable = runtime.block_on([&]() { return dial("not a url", relay::kControlMessageBytes, 1s); });
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().kind, RelayError::Kind::Address);
}

// The three loopback names may go without TLS: the attempt gets as far as connecting (to a port
// nothing listens on, so it is refused).
TEST(Dial, PlainWebSocketsOnlyToTheLoopbackNames) {
  rt::runtime::Runtime runtime;
  for (const char* url : {"ws://[::1]:1/pc", "ws://127.0.0.1:1/pc", "ws://localhost:1/pc"}) {
    auto dialed = runtime.block_on([&]() { return dial(url, relay::kControlMessageBytes, 1s); });
    ASSERT_FALSE(dialed.ok()) << url;
    EXPECT_EQ(dialed.error().kind, RelayError::Kind::Io) << url << ": " << dialed.error().display();
  }
}

// ---- A tunnel against a stand-in relay on loopback ------------------------------------------

namespace asio = boost::asio;
using session::fixture::SessionTest;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The relay's side of one tunnel: its WebSocket joined to a pipe end for the phone, in binary
// messages each way, until either side ends.
asio::awaitable<void> relay_to_phone(net::ws::Connection& ws, net::pipe::End& phone) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message.ok()) break;
    auto [error, n] = co_await asio::async_write(phone, asio::buffer(message->data), kAsTuple);
    if (error) break;
  }
  phone.shutdown_send();
  phone.shutdown_receive();
}

asio::awaitable<void> phone_to_relay(net::ws::Connection& ws, net::pipe::End& phone) {
  std::vector<std::uint8_t> buffer(relay::kTunnelChunkBytes);
  for (;;) {
    auto [error, n] = co_await phone.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error || n == 0) break;
    if (!(co_await ws.write_binary({buffer.data(), n})).ok()) break;
  }
  ws.shutdown();
}

using TunnelTest = SessionTest;

// The tunnel's pump is a member of the server's group beside the session it carries: stopping
// the group aborts it and awaits it, and the relay and the phone see the tunnel end.
TEST_F(TunnelTest, TheServersGroupOwnsAndStopsATunnelsPump) {
  allow_remote(true);
  run_test([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor relay(ex, {asio::ip::make_address("127.0.0.1"), 0});
    RelayConfig config = RelayConfig::production();
    config.url = "ws://127.0.0.1:" + std::to_string(relay.local_endpoint().port());
    incoming(world.shared, ex, config, "owned-pump", relay::ViewLimit{});

    tcp::socket computer = co_await relay.async_accept(asio::use_awaitable);
    const net::ws::ServerOptions options{relay::kTunnelMessageBytes,
                                        std::chrono::steady_clock::now() + session::fixture::kPhoneWait};
    auto accepted = co_await net::ws::accept_plain(net::ws::Transport(std::move(computer)), options);
    EXPECT_TRUE(accepted.ok());
    if (!accepted.ok()) co_return;
    net::ws::Connection ws = std::move(*accepted);
    EXPECT_TRUE((co_await ws.write_text(R"({"type":"ready"})")).ok());
    auto [phone_end, relay_end] = net::pipe::make(ex);
    rt::task::Group bridge;
    const auto strand = rt::task::strand_of(ex);  // the relay's WebSocket was made here
    bridge.start(strand, [&ws, &relay_end] { return relay_to_phone(ws, relay_end); });
    bridge.start(strand, [&ws, &relay_end] { return phone_to_relay(ws, relay_end); });

    auto phone = co_await test::TestPhone::connect(std::move(phone_end), cert_der(), session::fixture::kPhoneWait);
    EXPECT_TRUE(phone.ok());
    if (!phone.ok()) co_return;
    co_await phone->send(session::fixture::hello_of(test::phone(1)));
    const std::string welcome = co_await session::fixture::next_text(*phone);
    EXPECT_NE(welcome.find(R"("type":"welcome")"), std::string::npos) << welcome;
    EXPECT_EQ(world.shared->tracker.size(), 2u) << "the session and the pump of its tunnel";

    EXPECT_TRUE((co_await world.shared->tracker.shutdown(3s)).ok());
    EXPECT_EQ(world.shared->tracker.size(), 0u);
    (void)co_await session::fixture::until_end(*phone);
    EXPECT_TRUE((co_await bridge.shutdown(3s)).ok()) << "the relay's side of the tunnel did not end";
  });
}

}  // namespace
}  // namespace quillmere::relay_link
