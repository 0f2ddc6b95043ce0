// A 256 MiB download as a phone takes it: through a whole session over loopback TLS and
// WebSocket, with the file read in 64 KiB chunks, hashed with SHA-256 and paced by its window
// while the phone acknowledges every chunk; beside the same bytes over bare TLS 1.3 (one
// OpenSSL connection on loopback, same certificate and key exchange, 64 KiB writes), and beside
// the floor a fair download cannot go below: the same bare TLS sender reading each chunk from
// the file and hashing it before it writes it. All clients are single blocking OpenSSL
// connections, so every run measures the computer's side. The runs take turns in one process;
// the counters give each throughput in MiB/s, the session's ratios to the other two, the CPU
// the whole process spent per byte and the sending side's alone (*_sender_cpu_ns_per_B: the
// runtime's threads, or the bare sender's), its context switches per MiB, and the load average.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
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

// What one run cost: wall time, CPU time of all the process's threads and of the sending side's
// alone (the runtime's threads, or the bare sender's), the process's context switches.
struct Cost {
  double wall_us = 0;
  double cpu_us = 0;
  double sender_cpu_us = 0;
  double switches = 0;
};

struct Usage {
  double cpu_us;
  double sender_cpu_us;
  double switches;
};
Usage usage_now(std::string_view sender) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime) + us(u.ru_stime), quillmere::bench::named_threads_cpu_seconds(sender) * 1e6,
          static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// Started where a run's transfer starts; cost() where it ends. `sender` begins the names of the
// threads that send.
class Stopwatch {
 public:
  explicit Stopwatch(std::string_view sender) : sender_(sender), usage_(usage_now(sender)), started_(Clock::now()) {}
  Cost cost() const {
    const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - started_).count();
    const Usage now = usage_now(sender_);
    return {wall_us, now.cpu_us - usage_.cpu_us, now.sender_cpu_us - usage_.sender_cpu_us,
            now.switches - usage_.switches};
  }

 private:
  std::string_view sender_;
  Usage usage_;
  Clock::time_point started_;
};

constexpr std::string_view kBareSender = "bare-sender";
constexpr std::string_view kRuntimeThreads = "qm-";

// One bare TLS 1.3 connection on loopback that sends the file's bytes in 64 KiB writes to the
// client, which reads them all; the time from the end of the handshake to the last byte read.
// With `from_file` the sender reads each chunk from the file and hashes it before writing it
// (the floor); else it writes the bytes it holds.
Cost bare_tls(const qm::identity::Identity& id, const std::vector<std::uint8_t>& bytes, const fs::path& file,
              bool from_file) {
  const quillmere::bench::SslCtx server = quillmere::bench::tls_server_ctx(id);
  const quillmere::bench::SslCtx client = quillmere::bench::tls_ctx(TLS_client_method());

  const quillmere::bench::Listener listening = quillmere::bench::loopback_listener(1);
  const int listener = listening.fd;
  sockaddr_in addr = listening.addr;
  const int one = 1;

  std::thread sender([&] {
    (void)pthread_setname_np(pthread_self(), kBareSender.data());
    const int fd = ::accept(listener, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(server.get());
    SSL_set_fd(ssl, fd);
    const int in = from_file ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::vector<std::uint8_t> chunk(kBareWriteBytes);
    qm::sha256::Sha256 hash;
    if (SSL_accept(ssl) == 1) {
      for (std::size_t at = 0; at < bytes.size(); at += kBareWriteBytes) {
        const auto n = std::min(kBareWriteBytes, bytes.size() - at);
        const std::uint8_t* out = bytes.data() + at;
        if (from_file) {
          if (::pread(in, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
          hash.update(std::span<const std::uint8_t>(chunk.data(), n));
          out = chunk.data();
        }
        if (SSL_write(ssl, out, static_cast<int>(n)) != static_cast<int>(n)) break;
      }
      char byte;
      (void)SSL_read(ssl, &byte, 1);  // until the client leaves
    }
    if (in >= 0) ::close(in);
    benchmark::DoNotOptimize(hash.finish());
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
  const Stopwatch watch(kBareSender);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    must(n > 0, "bare read");
    got += static_cast<std::size_t>(n);
  }
  const Cost cost = watch.cost();
  SSL_free(ssl);
  ::close(fd);
  sender.join();
  ::close(listener);
  return cost;
}

// A phone connects, says hello, downloads the file and checks its digest: the cost from
// file_get to file_get_end.
Cost session_download(SSL_CTX* ctx, const sockaddr_in& at, const std::string& expected) {
  quillmere::bench::LeanPhone phone(ctx, at);
  const qm::test::Phone who = qm::test::phone(1);
  phone.send(qm::message::Hello{1, 1, who.id, who.token_text()});
  for (;;) {
    auto [op, text] = phone.recv();
    auto m = qm::message::decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (m.ok() && std::holds_alternative<qm::message::Welcome>(*m)) break;
  }
  const Stopwatch watch(kRuntimeThreads);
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
  return watch.cost();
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
  const fs::path file = receive / "big.bin";
  qm::test::write_text(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
    // The three take turns, so that a change in the machine's load touches them alike.
    std::vector<Cost> session, bare, floor;
    for (int i = 0; i < kRuns; ++i) {
      session.push_back(session_download(phone_tls.get(), at, expected));
      bare.push_back(bare_tls(identity, bytes, file, false));
      floor.push_back(bare_tls(identity, bytes, file, true));
    }
    const auto median_of = [](const std::vector<Cost>& runs, double Cost::*field) {
      std::vector<double> v;
      for (const Cost& c : runs) v.push_back(c.*field);
      return median_us(std::move(v));
    };
    const double session_rate = mib_per_s(kFileBytes, median_of(session, &Cost::wall_us));
    const double bare_rate = mib_per_s(kFileBytes, median_of(bare, &Cost::wall_us));
    const double floor_rate = mib_per_s(kFileBytes, median_of(floor, &Cost::wall_us));
    constexpr double kMiB = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    state.counters["session_MiB_per_s"] = session_rate;
    state.counters["bare_tls_MiB_per_s"] = bare_rate;
    state.counters["floor_MiB_per_s"] = floor_rate;
    state.counters["ratio"] = session_rate / bare_rate;
    state.counters["ratio_to_floor"] = session_rate / floor_rate;
    state.counters["session_cpu_ns_per_B"] = median_of(session, &Cost::cpu_us) * 1e3 / kFileBytes;
    state.counters["bare_cpu_ns_per_B"] = median_of(bare, &Cost::cpu_us) * 1e3 / kFileBytes;
    state.counters["floor_cpu_ns_per_B"] = median_of(floor, &Cost::cpu_us) * 1e3 / kFileBytes;
    // The computer's side alone: the runtime's workers and pool, or the bare sender's thread.
    state.counters["session_sender_cpu_ns_per_B"] = median_of(session, &Cost::sender_cpu_us) * 1e3 / kFileBytes;
    state.counters["bare_sender_cpu_ns_per_B"] = median_of(bare, &Cost::sender_cpu_us) * 1e3 / kFileBytes;
    state.counters["floor_sender_cpu_ns_per_B"] = median_of(floor, &Cost::sender_cpu_us) * 1e3 / kFileBytes;
    state.counters["session_csw_per_MiB"] = median_of(session, &Cost::switches) / kMiB;
    state.counters["bare_csw_per_MiB"] = median_of(bare, &Cost::switches) / kMiB;
    state.counters["floor_csw_per_MiB"] = median_of(floor, &Cost::switches) / kMiB;
    state.counters["load_1min"] = qm::bench::load_average();
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_Download256MiBAgainstBareTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
