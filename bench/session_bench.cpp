// A paired phone's way in: from the TCP connect to its welcome (TLS and WebSocket handshakes,
// hello, the check of its token, welcome), against a bare TLS 1.3 handshake over loopback with
// the same certificate, key-exchange preference and OpenSSL, and against the floor of the same
// exchange: a bare TLS server that answers the upgrade and the hello with canned bytes. The
// clients are single blocking OpenSSL connections on the benchmark's thread, pinning the
// certificate, so that the server's two workers run only the server's side. Each is run kRuns
// times, taking turns; the counters give the medians, the ratios, the steps of our connect, the
// context switches per connect and the load average.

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
#include "app/log_file.hpp"
#include "core/service/accept.hpp"
#include "core/session/hello.hpp"
#include "core/session/status.hpp"
#include "support/server_state.hpp"
#include "support/temp_dir.hpp"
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
// socket is shut. With `welcome` it also answers what a phone sends next as a server with
// nothing to do would: the WebSocket upgrade with a fixed 101 and the hello (one TLS record)
// with those bytes as one text frame; the floor of the same exchange as ours.
class BareTlsServer {
 public:
  BareTlsServer(const qm::identity::Identity& id, std::string welcome = {})
      : ctx_(quillmere::bench::tls_server_ctx(id)), welcome_frame_(text_frame(welcome)) {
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
  static std::string text_frame(const std::string& text) {
    if (text.empty()) return {};
    must(text.size() < 65'536, "welcome size");
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(text.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    return frame + text;
  }

  // The upgrade request (up to its blank line) and the hello, each answered.
  void answer(SSL* ssl) {
    static constexpr std::string_view kUpgraded =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    std::string request;
    char in[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, in, sizeof in);
      if (n <= 0) return;
      request.append(in, static_cast<std::size_t>(n));
    }
    if (SSL_write(ssl, kUpgraded.data(), static_cast<int>(kUpgraded.size())) <= 0) return;
    if (SSL_read(ssl, in, sizeof in) <= 0) return;
    (void)SSL_write(ssl, welcome_frame_.data(), static_cast<int>(welcome_frame_.size()));
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1 && !welcome_frame_.empty()) answer(ssl);
      // Read until the client leaves, so that it is the one to close first.
      char byte;
      (void)SSL_read(ssl, &byte, 1);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  quillmere::bench::SslCtx ctx_;
  const std::string welcome_frame_;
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

// One connect of the lean phone, as it saw it: from the TCP connect to the end of the TLS
// handshake, to the answer of the WebSocket upgrade, to the welcome; and the context switches
// of the whole process meanwhile (the phone's, and the server's workers handing work to each
// other).
struct Connect {
  double tls_us, upgraded_us, welcome_us, switches;
};

Connect welcome(SSL_CTX* pinned, const sockaddr_in& at) {
  const double switches = quillmere::bench::process_context_switches();
  const auto us_since = [started = Clock::now()](Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(t - started).count();
  };
  quillmere::bench::LeanPhone phone(pinned, at);
  const qm::test::Phone who = qm::test::phone(1);
  phone.send(qm::message::Hello{1, 1, who.id, who.token_text()});
  while (!std::holds_alternative<qm::message::Welcome>(phone.recv_message())) {
  }
  return {us_since(phone.tls_done()), us_since(phone.upgraded()), us_since(Clock::now()),
          quillmere::bench::process_context_switches() - switches};
}

void BM_ConnectToWelcomeAgainstBareTls(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);  // the bare sockets write with plain write(2)
  // The log lines of a connect go where the application's go: to its daily file, written on
  // the logger's own thread (spdlog's default logger would write each to the terminal on the
  // worker, before the welcome goes out).
  const qm::test::TempDir logs("session-bench-log");
  must(qm::log_file::install(logs.path()), "log file");
  qm::test::ServerState server;
  server.pair(qm::test::phone(1));
  const auto identity = server.store->lock()->identity();
  qm::rt::runtime::Runtime rt;
  tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(rt.executor(), [&]() { return qm::server::accept_loop(listener, server.shared); });
  qm::message::Welcome canned = qm::status::welcome(*server.shared);
  canned.id = 1;
  canned.proto = qm::hello::kProto;
  BareTlsServer bare(identity);
  BareTlsServer bare_welcome(identity, qm::message::encode(canned));
  BareTlsClient client(identity.cert);
  const auto loopback = [](std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    return at;
  };
  const sockaddr_in ours = loopback(listener.local_endpoint().port());
  const sockaddr_in floor = loopback(bare_welcome.port());

  for (auto _ : state) {
    std::vector<double> our_tls, upgraded, welcomed, our_switches, tls, bare_switches, floor_welcomed;
    for (int i = 0; i < kRuns; ++i) {
      const Connect c = welcome(client.ctx(), ours);
      our_tls.push_back(c.tls_us);
      upgraded.push_back(c.upgraded_us);
      welcomed.push_back(c.welcome_us);
      our_switches.push_back(c.switches);
      const double switches = quillmere::bench::process_context_switches();
      tls.push_back(client.handshake_us(bare.port()));
      bare_switches.push_back(quillmere::bench::process_context_switches() - switches);
      floor_welcomed.push_back(welcome(client.ctx(), floor).welcome_us);
    }
    // The steps of our connect, each a median of the time from the TCP connect.
    state.counters["our_tls_us"] = median_us(our_tls);
    state.counters["upgraded_us"] = median_us(upgraded);
    state.counters["welcome_us"] = median_us(welcomed);
    state.counters["bare_tls_us"] = median_us(tls);
    state.counters["ratio"] = median_us(welcomed) / median_us(tls);
    // The same exchange with a bare server that has nothing to do: the floor of the way in.
    state.counters["bare_welcome_us"] = median_us(floor_welcomed);
    state.counters["floor_ratio"] = median_us(floor_welcomed) / median_us(tls);
    state.counters["ratio_to_floor"] = median_us(welcomed) / median_us(floor_welcomed);
    state.counters["our_csw"] = median_us(our_switches);
    state.counters["bare_csw"] = median_us(bare_switches);
    state.counters["load1"] = quillmere::bench::load_average();
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_ConnectToWelcomeAgainstBareTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
