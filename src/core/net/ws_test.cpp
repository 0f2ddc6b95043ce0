/*
 * Drives WebSocket connections from both ends inside one runtime: a spawned task plays the server
 * while the test's own coroutine plays the client. The two meet over a pipe or a loopback TCP
 * socket, with TLS or without. Reads and writes on the two sides are written to pair up in order,
 * so a change to one side's sequence needs the matching change on the other. The last test needs
 * no connection and checks which certificate and key pairs ServerTls takes.
 */
#include "core/net/ws.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/net/pipe.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/rt/time.hpp"
#include "support/certificates.hpp"

namespace quillmere::net {
namespace {

namespace asio = boost::asio;
using namespace rt;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ws::Error;
using ws::MessageKind;

// The limits differ per side: 128 KiB for the server, and 1 MiB plus 1 KiB for the client.
constexpr std::size_t kServerMessageBytes = 131'072;
constexpr std::size_t kClientMessageBytes = 1'049'600;

using Bytes = std::vector<std::uint8_t>;

// Members are initialised in order: the authority comes first because the relay certificate is
// made with it, and the two TLS settings are then built from both certificates.
struct Certificates {
  test::Certificate ca = test::make_certificate("Test Root", nullptr, nullptr, true);
  test::Certificate relay = test::make_certificate("relay.test", "DNS:relay.test,IP:127.0.0.2", &ca, false);
  ws::ServerTls relay_tls = *ws::ServerTls::from_der(relay.cert_der(), relay.pkcs8_der());
  ws::ClientTls trusts_ca = *ws::ClientTls::with_roots(std::vector<Bytes>{ca.cert_der()});
};

ws::ClientOptions client_options(std::string host) {
  // The deadline counts from this call, not from the connect, so build the options just before
  // using them.
  return {std::move(host), 443, "/quillmere/relay/v1/pc", kClientMessageBytes, time::Clock::now() + 10s};
}

ws::ServerOptions server_options() { return {kServerMessageBytes, time::Clock::now() + 10s}; }

Bytes pattern(std::size_t n) {
  Bytes v(n);
  // 251 is prime, so the pattern does not line up with power-of-two blocks: byte 256 is 5 where
  // byte 0 is 0, and a lost or swapped block shows up.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// An error result gives false before the message is touched, so a failed read can be passed in
// directly.
bool is_message(const Result<ws::Message, Error>& r, MessageKind kind, std::string_view data) {
  return r.ok() && r->kind == kind && r->data == data;
}

// Borrows the bytes, so the vector must outlive the view.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(WebSocket, PipeCarriesATlsExchangeEndToEnd) {
  Certificates certs;
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, client_end] = pipe::make(ex);
    const Bytes down = pattern(100'000);
    const Bytes largest = pattern(kServerMessageBytes);

    auto server = task::spawn(ex, [&, end = std::move(server_end)]() mutable -> asio::awaitable<void> {
      auto c = co_await ws::accept(std::move(end), certs.relay_tls, server_options());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Text, "hello"));
      EXPECT_TRUE((co_await c->write_binary(down)).ok());
      // Exactly 131,072 bytes still pass, so the limit is inclusive; the next message, at 131,073,
      // does not.
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Binary, as_text(largest)));

      // One byte over the limit: reported, reading stops, and the server can still answer.
      auto over = co_await c->read();
      EXPECT_TRUE(!over.ok() && over.error().kind == Error::Kind::TooLarge);
      auto again = co_await c->read();
      EXPECT_TRUE(!again.ok() && again.error().kind == Error::Kind::TooLarge);
      EXPECT_TRUE((co_await c->write_text("too_large")).ok());
      EXPECT_TRUE((co_await c->close(1000)).ok());
    });

    auto c = co_await ws::connect(std::move(client_end), certs.trusts_ca, client_options("relay.test"));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    EXPECT_TRUE((co_await c->write_text("hello")).ok());
    EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Binary, as_text(down)));
    EXPECT_TRUE((co_await c->write_binary(largest)).ok());
    EXPECT_TRUE((co_await c->write_text(std::string(kServerMessageBytes + 1, 'x'))).ok());
    EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Text, "too_large"));
    // A close sent by the peer arrives as a read error of kind Closed with its code, unlike the
    // Ended kind of a connection that simply goes away.
    auto closed = co_await c->read();
    EXPECT_TRUE(!closed.ok() && closed.error().kind == Error::Kind::Closed);
    if (!closed.ok()) {
      EXPECT_EQ(closed.error().close_code, std::optional<std::uint16_t>(1000));
    }
    // The server task uses this coroutine's locals by reference, so it is joined before they go.
    // The timeout turns a stuck server into a failure instead of a hang.
    EXPECT_TRUE((co_await time::timeout(10s, server.join())).ok());
  });
}

TEST(WebSocket, ClientChecksTheHostNameAndTheRootsOverTcp) {
  Certificates certs;
  auto system = ws::ClientTls::system_roots();
  ASSERT_TRUE(system.ok());
  struct Case {
    const char* host;
    const ws::ClientTls* roots;
    bool accepted;
  } cases[] = {
      {"relay.test", &certs.trusts_ca, true},
      {"other.test", &certs.trusts_ca, false},
      {"127.0.0.2", &certs.trusts_ca, true},   // an address the certificate names
      {"127.0.0.1", &certs.trusts_ca, false},  // one it does not
      {"relay.test", &*system, false},         // our test root is not a system root
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port, which the client reads back from local_endpoint.
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto server = task::spawn(ex, [&]() -> asio::awaitable<bool> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto conn = co_await ws::accept(std::move(socket), certs.relay_tls, server_options());
        // When the client rejects the certificate the server's handshake fails too, so the task's
        // answer should equal the accepted column.
        if (!conn.ok()) co_return false;
        auto m = co_await conn->read();
        co_return is_message(m, MessageKind::Text, "ping");
      });
      tcp::socket socket(ex);
      co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto conn = co_await ws::connect(std::move(socket), *c.roots, client_options(c.host));
      EXPECT_EQ(conn.ok(), c.accepted);
      if (conn.ok()) {
        EXPECT_TRUE((co_await conn->write_text("ping")).ok());
      } else {
        EXPECT_EQ(conn.error().kind, Error::Kind::Failed);
        // Failed alone could have other causes; the text shows that the certificate check was the
        // reason.
        EXPECT_NE(conn.error().text.find("certificate verify failed"), std::string::npos) << conn.error().text;
      }
      auto served = co_await time::timeout(10s, server.join());
      // Three layers are unwrapped: the timeout, the join, and then the server's own true or
      // false.
      EXPECT_TRUE(served.ok() && served->ok() && **served == c.accepted);
    });
  }

  // A name that cannot be a host is refused before any byte is sent.
  rt.block_on([&]() -> asio::awaitable<void> {
    // Nobody serves the other end, so a client that began a handshake would wait for its deadline
    // rather than give BadHost.
    auto [end, unused] = pipe::make(co_await asio::this_coro::executor);
    auto conn = co_await ws::connect(std::move(end), certs.trusts_ca, client_options("relay test"));
    EXPECT_TRUE(!conn.ok() && conn.error().kind == Error::Kind::BadHost);
  });
}

TEST(WebSocket, ServerHandshakeEndsAtItsDeadline) {
  Certificates certs;
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket silent(ex);  // connects and sends nothing
    // The system completes the connection through the listening queue, so this can finish before
    // async_accept is called in the same coroutine.
    co_await silent.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The silent socket stays open in this scope, so neither data nor an end of stream arrives and
    // the 50 ms deadline is what ends the handshake.
    auto conn = co_await ws::accept(std::move(socket), certs.relay_tls,
                                    {kServerMessageBytes, time::Clock::now() + 50ms});
    EXPECT_TRUE(!conn.ok() && conn.error().kind == Error::Kind::Timeout);
  });
}

TEST(WebSocket, PlainConnectionsAndAPeerThatGoesAway) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, client_end] = pipe::make(ex);
    auto server = task::spawn(ex, [&, end = std::move(server_end)]() mutable -> asio::awaitable<void> {
      auto c = co_await ws::accept_plain(std::move(end), server_options());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Text, "ready"));
      // The client moves its connection into an inner scope and lets it die there without calling
      // close, so the server sees Ended and not Closed.
      auto gone = co_await c->read();
      EXPECT_TRUE(!gone.ok() && gone.error().kind == Error::Kind::Ended);
    });
    auto options = client_options("localhost");
    options.port = 8080;
    auto c = co_await ws::connect_plain(std::move(client_end), options);
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      EXPECT_TRUE((co_await c->write_text("ready")).ok());
      { auto dropped = std::move(*c); }
    }
    EXPECT_TRUE((co_await time::timeout(10s, server.join())).ok());
  });
}

TEST(ServerTls, TakesOnlyACertificateWithItsOwnPkcs8Key) {
  const test::Certificate self = test::make_certificate("Quillmere PC", "DNS:Quillmere PC", nullptr, false);
  const test::Certificate other = test::make_certificate("other", nullptr, nullptr, false);
  const Bytes cert = self.cert_der();
  const Bytes key = self.pkcs8_der();
  Bytes cert_with_tail = cert;
  cert_with_tail.push_back(0);
  Bytes sec1_key;
  {
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself and returns its length; the
    // bytes are copied out before OPENSSL_free releases it.
    const int n = i2d_PrivateKey(self.key.get(), &out);  // SEC1, not PKCS#8
    sec1_key.assign(out, out + n);
    OPENSSL_free(out);
  }
  const Bytes garbage = {0x30, 0x03, 0x01, 0x02};
  struct Case {
    const char* what;
    // The cases refer to the byte vectors instead of copying them. A temporary given in the braces
    // lives as long as the array, which holds for a plain aggregate but would not if Case had a
    // constructor.
    const Bytes& cert;
    const Bytes& key;
    bool accepted;
  } cases[] = {
      {"matching pair", cert, key, true},
      {"certificate with a trailing byte", cert_with_tail, key, false},
      {"certificate not DER", garbage, key, false},
      {"key in SEC1 form", cert, sec1_key, false},
      {"key of another certificate", cert, other.pkcs8_der(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::ServerTls::from_der(c.cert, c.key).ok(), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::net
