// A 256 MiB download as a phone takes it: through a whole session over loopback TLS and
// WebSocket, with the file read in 64 KiB chunks, hashed with SHA-256 and paced by its window
// while the phone acknowledges every chunk; beside the same bytes over bare TLS 1.3 (one
// OpenSSL connection on loopback, same certificate and key exchange, 64 KiB writes). Both
// clients are single blocking OpenSSL connections, so both runs measure the computer's side.
// Both run in one process, taking turns; the counters give both throughputs in MiB/s and their
// ratio.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files/file_session.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/service/accept.hpp"
#include "core/service/server_start.hpp"
#include "core/files/sha256.hpp"
#include "proto/frame.hpp"
#include "support/files.hpp"
#include "support/server_state.hpp"
#include "lean_phone.hpp"
#include "measure.hpp"
#include "tls.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace qm = quillmere;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using quillmere::bench::median_us;
using quillmere::bench::must;

constexpr std::size_t kFileBytes = 256u * 1024 * 1024;
constexpr std::size_t kAckEveryBytes = 65'536;      // the phone acknowledges every chunk
constexpr std::size_t kBareWriteBytes = 65'536;      // as large as one file chunk
constexpr int kRuns = 3;

double mib_per_s(std::size_t bytes, double us) { return static_cast<double>(bytes) / (1024.0 * 1024.0) / (us / 1e6); }

// One bare TLS 1.3 connection on loopback that sends `bytes` in 64 KiB writes to the client,
// which reads them all; the time from the end of the handshake to the last byte read.
double bare_tls_us(const qm::identity::Identity& id, const std::vector<std::uint8_t>& bytes) {
  const quillmere::bench::SslCtx server = quillmere::bench::tls_server_ctx(id);
  const quillmere::bench::SslCtx client = quillmere::bench::tls_ctx(TLS_client_method());

  const quillmere::bench::Listener listening = quillmere::bench::loopback_listener(1);
  const int listener = listening.fd;
  sockaddr_in addr = listening.addr;
  const int one = 1;

  std::thread sender([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(server.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (std::size_t at = 0; at < bytes.size(); at += kBareWriteBytes) {
        const int n = static_cast<int>(std::min(kBareWriteBytes, bytes.size() - at));
        if (SSL_write(ssl, bytes.data() + at, n) != n) break;
      }
      char byte;
      (void)SSL_read(ssl, &byte, 1);  // until the client leaves
    }
    SSL_free(ssl);
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  must(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  SSL* ssl = SSL_new(client.get());
  SSL_set_fd(ssl, fd);
  must(SSL_connect(ssl) == 1, "handshake");
  std::vector<std::uint8_t> buffer(1 << 20);
  const auto started = Clock::now();
  std::size_t got = 0;
  while (got < bytes.size()) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    must(n > 0, "bare read");
    got += static_cast<std::size_t>(n);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  SSL_free(ssl);
  ::close(fd);
  sender.join();
  ::close(listener);
  return us;
}

// A phone connects, says hello, downloads the file and checks its digest: the time from
// file_get to file_get_end.
double session_download_us(SSL_CTX* ctx, const sockaddr_in& at, const std::string& expected) {
  quillmere::bench::LeanPhone phone(ctx, at);
  const qm::test::Phone who = qm::test::phone(1);
  phone.send(qm::message::Hello{1, 1, who.id, who.token_text()});
  for (;;) {
    auto [op, text] = phone.recv();
    auto m = qm::message::decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (m.ok() && std::holds_alternative<qm::message::Welcome>(*m)) break;
  }
  const auto started = Clock::now();
  phone.send(qm::message::FileGet{2, "big.bin", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  std::uint64_t received = 0;
  std::uint64_t acked = 0;
  for (;;) {
    auto [op, bytes] = phone.recv();
    if (op == 2) {
      auto chunk = qm::frame::decode_file_chunk(bytes);
      must(chunk.has_value() && chunk->offset == received, "chunk");
      received += chunk->data.size();
      if (received - acked >= kAckEveryBytes || received == kFileBytes) {
        acked = received;
        phone.send(qm::message::FileAck{chunk->transfer, received});
      }
      continue;
    }
    auto m = qm::message::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    must(m.ok(), "message");
    if (const auto* end = std::get_if<qm::message::FileGetEnd>(&*m)) {
      must(received == kFileBytes && end->sha256 == expected, "digest");
      break;
    }
    must(!std::holds_alternative<qm::message::FileError>(*m), "file_error");
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

void BM_Download256MiBAgainstBareTls(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  qm::test::ServerState server(
      [](qm::server_config::ServerConfig& c) {
        c.shared_folder = c.dir.parent_path() / "Quillmere";
        c.rdp_offered = false;
      },
      qm::server::production_session_parts());
  server.pair(qm::test::phone(1));
  server.edit_settings([](qm::settings::Settings& s) { s.file_access = qm::settings::FileAccess::Read; });
  server.shared->refresh_files();
  const fs::path receive = *server.shared->config.shared_folder;
  fs::create_directories(receive);
  std::vector<std::uint8_t> bytes(kFileBytes);
  std::mt19937_64 random(256);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  qm::test::write_text(receive / "big.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  qm::sha256::Sha256 hash;
  hash.update(bytes);
  const std::string expected = hash.finish();

  const auto identity = server.store->lock()->identity();
  qm::rt::runtime::Runtime rt;
  tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(rt.executor(), [&]() { return qm::server::accept_loop(listener, server.shared); });
  const quillmere::bench::SslCtx phone_tls = quillmere::bench::tls_ctx(TLS_client_method());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(listener.local_endpoint().port());

  for (auto _ : state) {
    std::vector<double> session, bare;
    for (int i = 0; i < kRuns; ++i) {
      session.push_back(session_download_us(phone_tls.get(), at, expected));
      bare.push_back(bare_tls_us(identity, bytes));
    }
    const double session_rate = mib_per_s(kFileBytes, median_us(session));
    const double bare_rate = mib_per_s(kFileBytes, median_us(bare));
    state.counters["session_MiB_per_s"] = session_rate;
    state.counters["bare_tls_MiB_per_s"] = bare_rate;
    state.counters["ratio"] = session_rate / bare_rate;
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_Download256MiBAgainstBareTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
