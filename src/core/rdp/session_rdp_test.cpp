// The session's remote-desktop tunnel through the real channel, to a TCP peer on loopback that
// stands for the local remote-desktop host.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rdp/rdp_channel.hpp"
#include "proto/frame.hpp"
#include "support/session_fixture.hpp"

namespace quillmere::session {
namespace {

using namespace fixture;
using message::RdpChannelState;
using message::RdpRefusal;

// Reports an offered, switched-on host at the port the test's peer listens on.
class PeerHost final : public rdp::RdpHost {
 public:
  rdp::RdpFacts facts() override {
    std::lock_guard lock(mutex_);
    return {port_, true, true};
  }
  void set_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
  }

 private:
  std::mutex mutex_;
  std::uint16_t port_ = 0;
};

struct Host {
  std::shared_ptr<PeerHost> host = std::make_shared<PeerHost>();
  ServerState::Adjust adjust() {
    return [h = host](server_config::ServerConfig& c) {
      test_config(c);
      c.rdp = h;
    };
  }
};

std::string rdp_state(std::optional<std::uint64_t> id, RdpChannelState state,
                      std::optional<RdpRefusal> reason = std::nullopt) {
  return json_of(message::RdpState{id, state, reason});
}

// The real channel, and no other part.
server::SessionParts tunnel_only() {
  server::SessionParts parts;
  parts.rdp_channel = rdp_channel::make_channel;
  return parts;
}

class SessionTunnelTest : public Host, public SessionTest {
 protected:
  SessionTunnelTest() : SessionTest(adjust(), tunnel_only()) {
    world.edit_settings([](settings::Settings& s) { s.allow_rdp = true; });
  }

  // A listener on loopback for the host, published as its port, as the service does after a
  // change.
  tcp::acceptor host_peer(const asio::any_io_executor& ex) {
    tcp::acceptor peer(ex, {asio::ip::address_v4::loopback(), 0});
    host->set_port(peer.local_endpoint().port());
    world.shared->rdp_watch.send(server::rdp_now(world.shared->config, *world.store));
    return peer;
  }

  // An authenticated phone past the status messages that follow its welcome.
  asio::awaitable<TestPhone> served() {
    TestPhone phone = co_await authenticated(test::phone(1));
    {
      const Message ping = message::Ping{100};
      co_await phone.send(ping);
    }
    const std::string pong = json_of(message::Pong{100});
    for (std::string got = co_await next_text(phone); got != pong; got = co_await next_text(phone)) {
      if (got.starts_with("error:")) throw std::runtime_error(got);
    }
    co_return std::move(phone);
  }

  // Opens tunnel `id` from the phone; gives the host's end once the phone was told "open".
  static asio::awaitable<tcp::socket> open_tunnel(TestPhone& phone, tcp::acceptor& peer, std::uint64_t id) {
    {
      const Message open = message::RdpOpen{id};
      co_await phone.send(open);
    }
    tcp::socket host_end = co_await peer.async_accept(asio::use_awaitable);
    const std::string got = co_await next_text(phone);
    EXPECT_EQ(got, rdp_state(id, RdpChannelState::Open));
    co_return host_end;
  }
};

TEST_F(SessionTunnelTest, ThePhoneReachesTheHostBothWaysAndHearsWhenItCloses) {
  run_test([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor peer = host_peer(ex);
    TestPhone phone = co_await served();
    tcp::socket host_end = co_await open_tunnel(phone, peer, 1);
    const std::string hello = "hello";
    {
      const frame::Bytes frame = frame::encode_rdp(frame::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
      co_await phone.send_binary(frame);
    }
    std::string at_host(hello.size(), '\0');
    co_await asio::async_read(host_end, asio::buffer(at_host), asio::use_awaitable);
    EXPECT_EQ(at_host, hello);

    const std::string reply = "world!";
    co_await asio::async_write(host_end, asio::buffer(reply), asio::use_awaitable);
    auto in = co_await phone.recv();
    const auto* bytes = in.ok() ? std::get_if<test::Bytes>(&*in) : nullptr;
    const auto payload = bytes ? frame::decode_rdp(*bytes) : std::nullopt;
    EXPECT_TRUE(payload && std::string(payload->begin(), payload->end()) == reply);

    host_end.close();
    {
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, rdp_state(std::nullopt, RdpChannelState::Closed));
    }
    // Recorded as soon as the tunnel ended, with what it carried.
    EXPECT_TRUE(co_await eventually([&] {
      const auto entries = world.rdp_entries();
      return entries.size() == 1 && entries[0].ended.has_value();
    }));
    const auto entries = world.rdp_entries();
    if (entries.size() == 1) {
      EXPECT_EQ(entries[0].to_phone, reply.size());
      EXPECT_EQ(entries[0].to_pc, hello.size());
    }
  });
}

// Six tunnels opened and closed within a minute; the seventh opening is refused.
TEST_F(SessionTunnelTest, TheSeventhOpeningWithinAMinuteIsRefused) {
  run_test([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor peer = host_peer(ex);
    TestPhone phone = co_await served();
    std::vector<tcp::socket> host_ends;  // kept open: only the phone closes its tunnels
    for (std::uint64_t id = 1; id <= 6; ++id) {
      tcp::socket host_end = co_await open_tunnel(phone, peer, id);
      host_ends.push_back(std::move(host_end));
      const Message close = message::RdpClose{};
      co_await phone.send(close);
    }
    {
      const Message open = message::RdpOpen{7};
      co_await phone.send(open);
    }
    {
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, rdp_state(7, RdpChannelState::Refused, RdpRefusal::TooMany));
    }
    EXPECT_TRUE(co_await eventually([&] { return world.rdp_entries().size() == 6; }));
    // Each tunnel closed its connection to the host (and so has nothing left to do).
    for (tcp::socket& host_end : host_ends) {
      char byte = 0;
      auto [error, n] = co_await host_end.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(error, asio::error::eof);
    }
  });
}

}  // namespace
}  // namespace quillmere::session
