// A second phone's ping round trip while the first phone makes the server do its heavy work:
// listing a folder of 100,000 files again and again, while sessions write the outside-access log
// (each write made durable with fsync), and while both happen. Through a real server over loopback TLS and
// WebSocket; both phones are lean blocking OpenSSL clients on threads of their own. One phone is
// active at a time, so the second has not said hello: its session answers each ping with
// "unauthorized", through the same reader, loop and writer. The counters give the p99 round trip
// with nothing else running, during listings, saves and both, each against the idle one, and
// the load average.

#include <benchmark/benchmark.h>

#include <csignal>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/server/shared.hpp"
#include "core/service/accept.hpp"
#include "core/service/server_start.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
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
using quillmere::bench::LeanPhone;
using quillmere::bench::must;
using quillmere::bench::quantile_us;

constexpr int kFolderFiles = 100'000;
constexpr int kIdlePings = 500;
constexpr int kListings = 8;                      // the first phone's listings per run
constexpr int kSavePings = 2'000;                 // pings while the logs are written
constexpr auto kPingGap = std::chrono::microseconds(500);
constexpr auto kSaveGap = std::chrono::milliseconds(1);

// A phone that has said hello and read everything up to its welcome.
void say_hello(LeanPhone& phone, std::uint8_t n) {
  const qm::test::Phone who = qm::test::phone(n);
  phone.send(qm::message::Hello{1, 1, who.id, who.token_text()});
  while (!std::holds_alternative<qm::message::Welcome>(phone.recv_message())) {
  }
}

// One ping's round trip, in microseconds, to the answer with its id.
double ping_us(LeanPhone& phone, std::uint64_t id) {
  const auto started = Clock::now();
  phone.send(qm::message::Ping{id});
  for (;;) {
    auto m = phone.recv_message();
    if (const auto* answer = std::get_if<qm::message::Error>(&m); answer && answer->id == id) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// Pings until `more()` says stop (at least `least` of them), a short gap between them.
template <class More>
std::vector<double> pings(LeanPhone& phone, std::uint64_t& id, int least, More more) {
  std::vector<double> rtts;
  while (static_cast<int>(rtts.size()) < least || more()) {
    rtts.push_back(ping_us(phone, ++id));
    std::this_thread::sleep_for(kPingGap);
  }
  return rtts;
}

void BM_PingWhileTheOtherPhoneListsAndSaves(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  qm::test::ServerState server(
      [](qm::server_config::ServerConfig& c) {
        c.shared_folder = c.dir.parent_path() / "Quillmere";
        c.rdp_offered = false;
        c.handshake = std::chrono::minutes(10);  // the second phone stays anonymous for the run
        c.idle = std::chrono::minutes(10);       // the first stays while it waits between phases
      },
      qm::server::production_session_parts());
  server.pair(qm::test::phone(1));
  server.edit_settings([](qm::settings::Settings& s) { s.file_access = qm::settings::FileAccess::Read; });
  server.shared->refresh_files();
  const fs::path folder = *server.shared->config.shared_folder;
  fs::create_directories(folder);
  for (int i = 0; i < kFolderFiles; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << 'x';

  qm::rt::runtime::Runtime rt;
  // The access logs go through the blocking pool, as the service sets them up.
  for (auto* log : {server.shared->rdp_log.get(), server.shared->remote_log.get()}) {
    log->with([&](qm::rdp_log::RdpLog& l) { l.write_on(rt.blocking_executor()); });
  }
  tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto loop = qm::rt::task::spawn(rt.executor(), [&]() { return qm::server::accept_loop(listener, server.shared); });
  const quillmere::bench::SslCtx tls = quillmere::bench::tls_ctx(TLS_client_method());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(listener.local_endpoint().port());

  for (auto _ : state) {
    LeanPhone lister(tls.get(), at);
    say_hello(lister, 1);
    LeanPhone pinger(tls.get(), at);
    std::uint64_t id = 100;

    const std::vector<double> idle = pings(pinger, id, kIdlePings, [] { return false; });

    // The first phone lists the folder kListings times while the second pings.
    std::vector<double> list_us;
    auto while_listing = [&] {
      std::atomic<int> listed{0};
      std::thread listing([&] {
        for (int i = 0; i < kListings; ++i) {
          const auto started = Clock::now();
          lister.send(qm::message::FileList{static_cast<std::uint64_t>(i + 1), std::nullopt, std::nullopt});
          while (!std::holds_alternative<qm::message::FileListOk>(lister.recv_message())) {
          }
          list_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
          ++listed;
        }
      });
      std::vector<double> rtts = pings(pinger, id, 1, [&] { return listed < kListings; });
      listing.join();
      return rtts;
    };
    // Sessions note refused outside attempts in the outside-access log; a paired phone and an
    // unknown one in turn, so that every note is a new entry, written at once.
    std::atomic<bool> saving{false};
    std::atomic<int> saves{0};
    auto start_saves = [&] {
      saving = true;
      return qm::rt::task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        while (saving) {
          server.shared->refuse_remote(saves % 2 == 0 ? "phone-1" : "phone-2", "bench");
          ++saves;
          co_await qm::rt::time::sleep_for(kSaveGap);
        }
      });
    };
    auto stop_saves = [&](qm::rt::task::Handle<void>& saver) {
      saving = false;
      rt.block_on([&]() -> asio::awaitable<void> { (void)co_await saver.join(); });
    };

    const std::vector<double> during_listing = while_listing();
    auto saver = start_saves();
    const std::vector<double> during_saves = pings(pinger, id, kSavePings, [] { return false; });
    const std::vector<double> during_both = while_listing();
    stop_saves(saver);

    const double idle_p99 = quantile_us(idle, 0.99);
    auto report = [&](const std::string& name, const std::vector<double>& rtts) {
      state.counters[name + "_p99_us"] = quantile_us(rtts, 0.99);
      state.counters[name + "_ratio"] = quantile_us(rtts, 0.99) / idle_p99;
    };
    state.counters["idle_p99_us"] = idle_p99;
    report("listing", during_listing);
    report("saves", during_saves);
    report("both", during_both);
    state.counters["one_listing_ms"] = quillmere::bench::median_us(list_us) / 1000;
    state.counters["saves"] = saves.load();
    state.counters["load1"] = quillmere::bench::load_average();
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop.abort_and_join();
    (void)co_await server.shared->tracker.shutdown(std::chrono::seconds(2));
  });
}
BENCHMARK(BM_PingWhileTheOtherPhoneListsAndSaves)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
