// A paired phone's way in: from the TCP connect to its welcome (TLS and WebSocket handshakes,
// hello, the check of its token, welcome), against a bare TLS 1.3 handshake over loopback with
// the same certificate, key-exchange preference and OpenSSL. Both clients are single blocking
// OpenSSL connections on the benchmark's thread, pinning the certificate, so that the server's
// two workers run only the server's side. Each is run kRuns times, taking turns; the counters
// give both medians, their ratio and the load average.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/service/accept.hpp"
#include "support/server_state.hpp"
#include "lean_phone.hpp"
#include "measure.hpp"
#include "tls.hpp"

namespace {

namespace asio = boost::asio;
namespace qm = quillmere;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int kRuns = 500;

using quillmere::bench::median_us;
using quillmere::bench::must;

// A bare TLS 1.3 server on loopback: one thread that accepts and completes handshakes until its
// socket is shut.
class BareTlsServer {
 public:
  explicit BareTlsServer(const qm::identity::Identity& id) : ctx_(quillmere::bench::tls_server_ctx(id)) {
    const quillmere::bench::Listener listener = quillmere::bench::loopback_listener(64);
    listener_ = listener.fd;
    port_ = ntohs(listener.addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      (void)SSL_accept(ssl);
      // Read until the client leaves, so that it is the one to close first.
      char byte;
      (void)SSL_read(ssl, &byte, 1);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  quillmere::bench::SslCtx ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client that pins the certificate, as the phone does; one handshake per call, timed.
class BareTlsClient {
 public:
  explicit BareTlsClient(const std::vector<std::uint8_t>& cert)
      : ctx_(quillmere::bench::tls_ctx(TLS_client_method())) {
    const unsigned char* p = cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    must(x && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), x) == 1, "root");
    X509_free(x);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  }

  double handshake_us(std::uint16_t port) {
    const auto started = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    must(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    must(SSL_connect(ssl) == 1, "handshake");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    SSL_free(ssl);
    ::close(fd);
    return us;
  }

  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  quillmere::bench::SslCtx ctx_;
};

// Connect, hello, welcome, with the lean phone.
double welcome_us(SSL_CTX* pinned, const sockaddr_in& at) {
  const auto started = Clock::now();
  quillmere::bench::LeanPhone phone(pinned, at);
  const qm::test::Phone who = qm::test::phone(1);
  phone.send(qm::message::Hello{1, 1, who.id, who.token_text()});
  while (!std::holds_alternative<qm::message::Welcome>(phone.recv_message())) {
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

void BM_ConnectToWelcomeAgainstBareTls(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);  // the bare sockets write with plain write(2)
  qm::test::ServerState server;
  server.pair(qm::test::phone(1));
  const auto identity = server.store->lock()->identity();
  qm::rt::runtime::Runtime rt;
  tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(rt.executor(), [&]() { return qm::server::accept_loop(listener, server.shared); });
  BareTlsServer bare(identity);
  BareTlsClient client(identity.cert);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(listener.local_endpoint().port());

  for (auto _ : state) {
    std::vector<double> welcome, tls;
    for (int i = 0; i < kRuns; ++i) {
      welcome.push_back(welcome_us(client.ctx(), at));
      tls.push_back(client.handshake_us(bare.port()));
    }
    state.counters["welcome_us"] = median_us(welcome);
    state.counters["bare_tls_us"] = median_us(tls);
    state.counters["ratio"] = median_us(welcome) / median_us(tls);
    state.counters["load1"] = quillmere::bench::load_average();
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_ConnectToWelcomeAgainstBareTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
