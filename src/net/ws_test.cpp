#include "net/ws.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/pipe.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/certificates.hpp"

namespace quillmere::net {
namespace {

namespace asio = boost::asio;
using namespace rt;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ws::Error;
using ws::MessageKind;

constexpr std::size_t kServerMessageBytes = 131'072;
constexpr std::size_t kClientMessageBytes = 1'049'600;

using Bytes = std::vector<std::uint8_t>;

struct Certificates {
  test::Certificate ca = test::make_certificate("Test Root", nullptr, nullptr, true);
  test::Certificate relay = test::make_certificate("relay.test", "DNS:relay.test,IP:127.0.0.2", &ca, false);
  ws::ServerTls relay_tls = *ws::ServerTls::from_der(relay.cert_der(), relay.pkcs8_der());
  ws::ClientTls trusts_ca = *ws::ClientTls::with_roots(std::vector<Bytes>{ca.cert_der()});
  // The same names from the same authority, another key.
  test::Certificate twin = test::make_certificate("relay.test", "DNS:relay.test,IP:127.0.0.2", &ca, false);
  ws::ClientTls pins_relay = *ws::ClientTls::pinned(relay.cert_der());
  ws::ClientTls pins_twin = *ws::ClientTls::pinned(twin.cert_der());
  ws::ClientTls pins_ca = *ws::ClientTls::pinned(ca.cert_der());
};

ws::ClientOptions client_options(std::string host) {
  return {std::move(host), 443, "/quillmere/relay/v1/pc", kClientMessageBytes, time::Clock::now() + 10s};
}

ws::ServerOptions server_options() { return {kServerMessageBytes, time::Clock::now() + 10s}; }

Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

bool is_message(const Result<ws::Message, Error>& r, MessageKind kind, std::string_view data) {
  return r.ok() && r->kind == kind && r->data == data;
}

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
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Binary, as_text(largest)));

      // One byte over the limit: reported, reading stops, and the server can still answer.
      auto over = co_await c->read();
      EXPECT_TRUE(!over.ok() && over.error().kind == Error::Kind::TooLarge) << (over.ok() ? "a message of " + std::to_string(over->data.size()) : over.error().text);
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
    // Refused at its header: the server reads none of its payload, so the write is still under
    // way, beside the read on the same strand, when the answer comes.
    const std::string over(kServerMessageBytes + 1, 'x');
    auto writer = task::spawn(task::strand_of(ex), [&]() -> asio::awaitable<void> {
      (void)co_await c->write_text(over);
    });
    EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Text, "too_large"));
    // The server closed without reading the rest, so this end's write cannot finish and its
    // connection ends without the closing handshake.
    EXPECT_FALSE((co_await c->read()).ok());
    EXPECT_TRUE((co_await time::timeout(10s, server.join())).ok());
    EXPECT_TRUE((co_await time::timeout(10s, writer.join())).ok());
  });
}

// Copies `from` into `to` until it ends; with `records`, counts the TLS application-data records
// that pass.
asio::awaitable<void> copy(pipe::End& from, pipe::End& to, std::atomic<std::size_t>* records) {
  constexpr std::size_t kHeaderBytes = 5;  // type, version, length
  constexpr std::uint8_t kApplicationData = 0x17;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::size_t header_have = 0;
  std::size_t body_left = 0;
  std::vector<std::uint8_t> buffer(16'384);
  for (;;) {
    auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    for (std::size_t i = 0; records && i < n;) {
      if (body_left > 0) {
        const std::size_t k = std::min(body_left, n - i);
        body_left -= k;
        i += k;
        continue;
      }
      header[header_have++] = buffer[i++];
      if (header_have < kHeaderBytes) continue;
      header_have = 0;
      body_left = static_cast<std::size_t>(header[3]) << 8 | header[4];
      if (header[0] == kApplicationData) ++*records;
    }
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
  }
  to.shutdown_send();
}

// The client's write buffer holds a whole tunnel chunk: a masked 32 KiB message goes out in full
// TLS records (16 KiB each), not in one record per few KiB.
TEST(WebSocket, AClientMessageGoesOutInFullTlsRecords) {
  constexpr std::size_t kChunkBytes = 32'768;
  constexpr std::size_t kTlsRecordBytes = 16'384;
  Certificates certs;
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client_end, tap_client] = pipe::make(ex);
    auto [tap_server, server_end] = pipe::make(ex);
    std::atomic<std::size_t> up_records = 0;
    // Between the two: the client's bytes counted on their way up, the server's passed down.
    auto tap = task::spawn(ex, [&, a = std::move(tap_client), b = std::move(tap_server)]() mutable -> asio::awaitable<void> {
      const auto strand = task::strand_of(co_await asio::this_coro::executor);
      auto down = task::spawn(strand, [&]() { return copy(b, a, nullptr); });
      co_await copy(a, b, &up_records);
      (void)co_await down.join();
    });
    const Bytes chunk = pattern(kChunkBytes);
    std::atomic<std::size_t> before = 0;
    std::atomic<std::size_t> after = 0;
    auto server = task::spawn(ex, [&, end = std::move(server_end)]() mutable -> asio::awaitable<void> {
      auto c = co_await ws::accept(std::move(end), certs.relay_tls, server_options());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Text, "hello"));
      before = up_records.load();
      EXPECT_TRUE(is_message(co_await c->read(), MessageKind::Binary, as_text(chunk)));
      after = up_records.load();
      EXPECT_TRUE((co_await c->close(1000)).ok());
    });
    {
      auto c = co_await ws::connect(std::move(client_end), certs.trusts_ca, client_options("relay.test"));
      EXPECT_TRUE(c.ok());
      if (c.ok()) {
        EXPECT_TRUE((co_await c->write_text("hello")).ok());
        EXPECT_TRUE((co_await c->write_binary(chunk)).ok());
        EXPECT_FALSE((co_await c->read()).ok());  // the server's close
      }
    }
    EXPECT_TRUE((co_await time::timeout(10s, server.join())).ok());
    EXPECT_TRUE((co_await time::timeout(10s, tap.join())).ok());
    EXPECT_LE(after.load() - before.load(), kChunkBytes / kTlsRecordBytes + 1) << "records of one 32 KiB message";
  });
}

// A pinned client takes exactly the pinned certificate, whatever host it was given, and
// neither another certificate with the same names nor one its pinned authority signed.
TEST(WebSocket, ClientChecksTheHostNameAndTheRootsOrThePinnedCertificateOverTcp) {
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
      {"other.test", &certs.pins_relay, true},
      {"127.0.0.1", &certs.pins_relay, true},
      {"relay.test", &certs.pins_twin, false},
      {"relay.test", &certs.pins_ca, false},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto server = task::spawn(ex, [&]() -> asio::awaitable<bool> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto conn = co_await ws::accept(std::move(socket), certs.relay_tls, server_options());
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
        EXPECT_NE(conn.error().text.find("certificate verify failed"), std::string::npos) << conn.error().text;
      }
      auto served = co_await time::timeout(10s, server.join());
      EXPECT_TRUE(served.ok() && served->ok() && **served == c.accepted);
    });
  }

  // A name that cannot be a host is refused before any byte is sent.
  rt.block_on([&]() -> asio::awaitable<void> {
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
    co_await silent.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto conn = co_await ws::accept(std::move(socket), certs.relay_tls,
                                    {kServerMessageBytes, time::Clock::now() + 50ms});
    EXPECT_TRUE(!conn.ok() && conn.error().kind == Error::Kind::Timeout);
  });
}

// One end of a TLS handshake written with OpenSSL alone, blocking, on a loopback socket: it
// offers (a client) or allows (a server) only `groups`, most preferred first, and gives the
// group the handshake settled on (0 when it failed). A client sends its key share for its first
// group only. With `tls12_suite` it speaks TLS 1.2 with that one suite only, and gives 1 when the
// handshake succeeded.
int plain_tls_handshake(tcp::socket& socket, const char* groups, const test::Certificate* server_identity,
                        const char* tls12_suite = nullptr) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
      SSL_CTX_new(server_identity ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_set1_groups_list(ctx.get(), groups) != 1) return 0;
  if (tls12_suite && (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
                      SSL_CTX_set_cipher_list(ctx.get(), tls12_suite) != 1)) {
    return 0;
  }
  if (server_identity && (SSL_CTX_use_certificate(ctx.get(), server_identity->cert.get()) != 1 ||
                          SSL_CTX_use_PrivateKey(ctx.get(), server_identity->key.get()) != 1)) {
    return 0;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket.native_handle());
  const int done = server_identity ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  if (done != 1) return 0;
  return tls12_suite ? 1 : SSL_get_negotiated_group(ssl.get());
}

// This machine's OpenSSL configuration puts P-384 first; both our ends prefer X25519. Our
// server: a client whose key share is for a group the server does not allow (P-521) is asked
// for the server's first choice among the client's groups. Our client: it sends its key share
// for X25519, which a server that prefers P-384 still takes.
TEST(WebSocket, KeyExchangePrefersX25519ThenP256) {
  Certificates certs;
  runtime::Runtime rt;
  struct Case {
    const char* client_groups;
    int settled;
  } server_cases[] = {
      {"P-521:P-384:P-256:X25519", NID_X25519},
      {"P-521:P-384:P-256", NID_X9_62_prime256v1},
      {"P-384", NID_secp384r1},
  };
  for (const Case& c : server_cases) {
    SCOPED_TRACE(c.client_groups);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      int settled = -1;
      std::thread client([&, to = acceptor.local_endpoint()] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(to);
        settled = plain_tls_handshake(socket, c.client_groups, nullptr);
      });
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      // The client leaves after the TLS handshake, so the WebSocket handshake fails.
      (void)co_await ws::accept(std::move(socket), certs.relay_tls, server_options());
      client.join();
      EXPECT_EQ(settled, c.settled) << OBJ_nid2sn(settled);
    });
  }

  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    int settled = -1;
    std::thread server([&] {
      tcp::socket socket = acceptor.accept();
      settled = plain_tls_handshake(socket, "P-384:P-256:X25519", &certs.relay);
    });
    tcp::socket socket(ex);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    (void)co_await ws::connect(std::move(socket), certs.trusts_ca, client_options("relay.test"));
    server.join();
    EXPECT_EQ(settled, NID_X25519) << OBJ_nid2sn(settled);
  });
}

// TLS 1.2 takes the forward-secret AEAD suites only, on both ends, whatever the machine's
// OpenSSL configuration allows: a peer that offers (or, as a server, allows) one suite alone
// gets through only when it is one of them.
TEST(WebSocket, Tls12TakesOnlyTheAeadSuites) {
  Certificates certs;
  runtime::Runtime rt;
  struct Case {
    const char* suite;
    bool taken;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},  {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},  {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},        {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // Our server, a client that offers the one suite.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      int settled = -1;
      std::thread client([&, to = acceptor.local_endpoint()] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(to);
        settled = plain_tls_handshake(socket, "X25519:P-256", nullptr, c.suite);
      });
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      (void)co_await ws::accept(std::move(socket), certs.relay_tls, server_options());
      client.join();
      EXPECT_EQ(settled != 0, c.taken) << "our server";
    });
    // Our client, a server that allows the one suite.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::io_context io;
      tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
      int settled = -1;
      std::thread server([&] {
        tcp::socket socket = acceptor.accept();
        settled = plain_tls_handshake(socket, "X25519:P-256", &certs.relay, c.suite);
      });
      tcp::socket socket(ex);
      co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      (void)co_await ws::connect(std::move(socket), certs.trusts_ca, client_options("relay.test"));
      server.join();
      EXPECT_EQ(settled != 0, c.taken) << "our client";
    });
  }
}

// A phone pins the certificate and makes a full handshake every time: our server hands out no
// session to resume, in TLS 1.3 (no NewSessionTicket after the handshake, which would cost a
// round of crypto and a write before the upgrade is read) nor in TLS 1.2 (no ticket, no cached
// session). An OpenSSL client that caches sessions connects, upgrades and reads the answer (so
// that tickets sent after the handshake have come in), then offers its session on a second
// connection.
TEST(WebSocket, ServerOffersNoSessionToResume) {
  Certificates certs;
  runtime::Runtime rt;
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    static std::atomic<int> resumable{0};  // sessions OpenSSL found fit to resume
    resumable = 0;
    SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL*, SSL_SESSION*) {
      ++resumable;
      return 0;  // not kept
    });
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> offered(nullptr, SSL_SESSION_free);
    for (int connection = 0; connection < 2; ++connection) {
      SCOPED_TRACE(connection);
      bool upgraded = false;
      bool resumed = false;
      rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        std::thread client([&, to = acceptor.local_endpoint()] {
          asio::io_context io;
          tcp::socket socket(io);
          socket.connect(to);
          std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
          SSL_set_fd(ssl.get(), socket.native_handle());
          if (offered) SSL_set_session(ssl.get(), offered.get());
          if (SSL_connect(ssl.get()) != 1) return;
          resumed = SSL_session_reused(ssl.get()) == 1;
          const std::string request =
              "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
          SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
          std::string answer;
          char in[1024];
          while (answer.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl.get(), in, sizeof in);
            if (n <= 0) return;
            answer.append(in, static_cast<std::size_t>(n));
          }
          upgraded = answer.starts_with("HTTP/1.1 101 ");
          offered.reset(SSL_get1_session(ssl.get()));
        });
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto conn = co_await ws::accept(std::move(socket), certs.relay_tls, server_options());
        client.join();
        EXPECT_TRUE(conn.ok());
      });
      EXPECT_TRUE(upgraded);
      EXPECT_FALSE(resumed);
      EXPECT_FALSE(offered && SSL_SESSION_has_ticket(offered.get()));
    }
    EXPECT_EQ(resumable.load(), 0);
  }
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

// A client written by hand on the other end of a pipe, to send frames our client never would.
struct RawClient {
  pipe::End end;

  // The upgrade request, with `first_bytes` right behind it in the same write, then the wait for
  // the answer.
  asio::awaitable<void> upgrade(const Bytes* first_bytes = nullptr) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (first_bytes) request.append(first_bytes->begin(), first_bytes->end());
    co_await asio::async_write(end, asio::buffer(request), asio::use_awaitable);
    std::string response;
    char c;
    while (response.find("\r\n\r\n") == std::string::npos) {
      co_await asio::async_read(end, asio::buffer(&c, 1), asio::use_awaitable);
      response += c;
    }
  }

  // A masked frame header (with a zero key, so the payload goes as it is).
  static Bytes header(std::uint8_t first, std::uint64_t len, bool long_form = false) {
    Bytes h{first};
    if (len < 126 && !long_form) {
      h.push_back(static_cast<std::uint8_t>(0x80 | len));
    } else if (len < 65'536 && !long_form) {
      h.push_back(0x80 | 126);
      h.push_back(static_cast<std::uint8_t>(len >> 8));
      h.push_back(static_cast<std::uint8_t>(len));
    } else {
      h.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(len >> shift));
    }
    h.insert(h.end(), 4, 0);
    return h;
  }
};

// A plain server over one end of a new pipe that runs `serve` on its connection once the
// handshake succeeded, and the raw client on the other end.
template <class Serve>
std::pair<RawClient, task::Handle<void>> plain_server(const asio::any_io_executor& ex, Serve serve) {
  auto [server_end, client_end] = pipe::make(ex);
  auto server = task::spawn(ex, [serve = std::move(serve), end = std::move(server_end)]() mutable -> asio::awaitable<void> {
    auto conn = co_await ws::accept_plain(std::move(end), server_options());
    EXPECT_TRUE(conn.ok());
    if (conn.ok()) co_await serve(*conn);
  });
  return {RawClient{std::move(client_end)}, std::move(server)};
}

// Frames refused by the length their headers declare, before any payload is sent: the server
// reports TooLarge at once, can still answer, and its close ends without waiting for the payload.
TEST(WebSocket, AFrameIsRefusedByTheLengthItsHeaderDeclares) {
  constexpr std::uint8_t kText = 0x81, kFirstOfText = 0x01, kLastContinuation = 0x80;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes fragmented = RawClient::header(kFirstOfText, 100'000);
  fragmented.insert(fragmented.end(), 100'000, 'x');
  const Bytes second = RawClient::header(kLastContinuation, kServerMessageBytes - 100'000 + 1);
  fragmented.insert(fragmented.end(), second.begin(), second.end());
  const Case cases[] = {
      {"2^62 bytes", RawClient::header(kText, std::uint64_t{1} << 62)},
      {"top bit of the length set", RawClient::header(kText, (std::uint64_t{1} << 63) | 1)},
      {"one byte over", RawClient::header(kText, kServerMessageBytes + 1)},
      {"fragments together over", fragmented},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = plain_server(ex, [](ws::Connection& conn) -> asio::awaitable<void> {
        auto r = co_await conn.read();
        EXPECT_TRUE(!r.ok() && r.error().kind == Error::Kind::TooLarge);
        EXPECT_TRUE((co_await conn.write_text("too_large")).ok());
        EXPECT_TRUE((co_await time::timeout(5s, conn.close(1009))).ok());
      });
      co_await client.upgrade();
      co_await asio::async_write(client.end, asio::buffer(c.bytes), asio::use_awaitable);
      // The answer and the Close frame arrive although the declared payload never does.
      Bytes answer(2 + 9 + 4);
      co_await asio::async_read(client.end, asio::buffer(answer), asio::use_awaitable);
      EXPECT_EQ(answer[0], 0x81);
      EXPECT_EQ(std::string(answer.begin() + 2, answer.begin() + 11), "too_large");
      EXPECT_EQ(answer[11], 0x88);
      EXPECT_TRUE((co_await time::timeout(10s, server.join())).ok());
    });
  }
}

// A client may send its first frame right behind its upgrade request: here the frame's header
// comes in the same write as the request and the rest later. The message is read whole: the watch
// of frame headers starts at that header, not inside the frame (where this frame's mask key would
// read as the header of a longer frame, held back until its length arrived).
TEST(WebSocket, AFrameThatCameWithTheUpgradeRequestIsReadWhole) {
  const std::array<std::uint8_t, 4> key{0x82, 0xFF, 0x00, 0x00};
  const std::string payload = "hello";
  Bytes frame{0x82, static_cast<std::uint8_t>(0x80 | payload.size())};  // binary, masked
  frame.insert(frame.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
  const Bytes with_request(frame.begin(), frame.begin() + 2);
  const Bytes later(frame.begin() + 2, frame.end());
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = plain_server(ex, [&payload](ws::Connection& conn) -> asio::awaitable<void> {
      EXPECT_TRUE(is_message(co_await conn.read(), MessageKind::Binary, payload));
    });
    co_await client.upgrade(&with_request);
    co_await asio::async_write(client.end, asio::buffer(later), asio::use_awaitable);
    const bool read = (co_await time::timeout(5s, server.join())).ok();
    EXPECT_TRUE(read) << "the message was not read";
    if (!read) {
      client.end.close();  // the server's read ends with the stream
      (void)co_await server.join();
    }
  });
}

// A read waits on one task while a write is in flight on another of the same strand (the peer
// does not read, so the write waits for room): shutdown() ends the read as Ended and the write
// with a failure, over a pipe and over TCP, and the peer sees the end of the stream.
TEST(WebSocket, ShutdownEndsAPendingReadAndAWriteInFlight) {
  runtime::Runtime rt;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pipe");
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<ws::Transport> server_end, client_end;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      if (tcp) {
        tcp::socket socket(ex);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        client_end.emplace(std::move(socket));
        server_end.emplace(co_await acceptor.async_accept(asio::use_awaitable));
      } else {
        auto [a, b] = pipe::make(ex);
        server_end.emplace(std::move(a));
        client_end.emplace(std::move(b));
      }
      auto [go_tx, go_rx] = rt::oneshot::channel<int>();
      auto client = task::spawn(ex, [&, go = std::move(go_rx)]() mutable -> asio::awaitable<bool> {
        auto options = client_options("localhost");
        options.port = 80;
        auto c = co_await ws::connect_plain(std::move(*client_end), options);
        if (!c.ok()) co_return false;
        (void)co_await go.recv();  // reads nothing until the server has shut down
        for (;;) {
          auto r = co_await c->read();
          if (!r.ok()) co_return r.error().kind == Error::Kind::Ended;
        }
      });
      auto c = co_await ws::accept_plain(std::move(*server_end), server_options());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      const auto strand = task::strand_of(ex);
      auto reader = task::spawn(strand, [&]() -> asio::awaitable<Result<ws::Message, Error>> { co_return co_await c->read(); });
      auto writer = task::spawn(strand, [&]() -> asio::awaitable<bool> {
        // Larger than any buffer between the two ends.
        const Bytes big = pattern(kServerMessageBytes);
        for (;;) {
          if (!(co_await c->write_binary(big)).ok()) co_return true;
        }
      });
      for (int i = 0; i < 50 && !tcp; ++i) co_await asio::post(ex, asio::use_awaitable);  // both under way
      if (tcp) co_await time::sleep_for(20ms);  // the kernel's buffers fill
      EXPECT_FALSE(reader.is_finished());
      EXPECT_FALSE(writer.is_finished());
      c->shutdown();
      auto read = co_await time::timeout(5s, reader.join());
      EXPECT_TRUE(read.ok() && read->ok() && !(*read)->ok() && (*read)->error().kind == Error::Kind::Ended);
      auto wrote = co_await time::timeout(5s, writer.join());
      EXPECT_TRUE(wrote.ok() && wrote->ok() && **wrote);
      EXPECT_TRUE(std::move(go_tx).send(1).ok());
      auto ended = co_await time::timeout(5s, client.join());
      EXPECT_TRUE(ended.ok() && ended->ok() && **ended);
    });
  }
}

// A protocol failure over TLS is reported by its own cause, as over the plain transport.
TEST(WebSocket, AProtocolFailureOverTlsNamesItsCause) {
  Certificates certs;
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, client_end] = pipe::make(ex);
    auto server = task::spawn(ex, [&, end = std::move(server_end)]() mutable -> asio::awaitable<std::string> {
      auto c = co_await ws::accept(std::move(end), certs.relay_tls, server_options());
      if (!c.ok()) co_return "no connection";
      auto r = co_await c->read();
      if (r.ok() || r.error().kind != Error::Kind::Failed) co_return "not a failure";
      co_return r.error().text;
    });
    auto c = co_await ws::connect(std::move(client_end), certs.trusts_ca, client_options("relay.test"));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    EXPECT_TRUE((co_await c->write_text("\xff\xfe not UTF-8")).ok());
    (void)co_await time::timeout(5s, c->read());  // the server's Close frame
    auto text = co_await time::timeout(10s, server.join());
    EXPECT_TRUE(text.ok() && text->ok());
    if (text.ok() && text->ok()) {
      EXPECT_EQ(**text, "The WebSocket frame payload was not valid utf8");
    }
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
    const int n = i2d_PrivateKey(self.key.get(), &out);  // SEC1, not PKCS#8
    sec1_key.assign(out, out + n);
    OPENSSL_free(out);
  }
  const Bytes garbage = {0x30, 0x03, 0x01, 0x02};
  struct Case {
    const char* what;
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
