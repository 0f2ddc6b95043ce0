// The cost of waiting on many sources: a round trip between two tasks whose echo side waits in a
// select over 15 arms (one of them the queue that gets the value, the others idle queues, as in
// a session loop), against the same round trip with a plain recv() on the one queue. Both run
// on the runtime's two worker threads; the counters give each round trip and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = quillmere::rt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArms = 15;
constexpr int kRoundTrips = 2'000;

// Runs kRoundTrips round trips and gives the time of one, in nanoseconds.
double round_trip_ns(rt::runtime::Runtime& runtime, bool with_select) {
  return runtime.block_on([&]() -> asio::awaitable<double> {
    auto [ping_tx, ping_rx] = rt::queue::unbounded<int>();
    auto [pong_tx, pong_rx] = rt::queue::unbounded<int>();
    auto echo = rt::task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      std::vector<std::pair<rt::queue::Sender<int>, rt::queue::Receiver<int>>> idle;
      for (std::size_t i = 1; i < kArms; ++i) idle.push_back(rt::queue::unbounded<int>());
      rt::select::Select sel(rt::select::Order::Random);
      const std::size_t ping = sel.add(ping_rx);
      for (auto& q : idle) sel.add(q.second);
      for (int i = 0; i < kRoundTrips; ++i) {
        if (with_select) {
          while (co_await sel.next() != ping) {
          }
          (void)pong_tx.try_send(*ping_rx.try_recv());
        } else {
          (void)pong_tx.try_send(*co_await ping_rx.recv());
        }
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      (void)ping_tx.try_send(i);
      benchmark::DoNotOptimize(co_await pong_rx.recv());
    }
    const auto elapsed = Clock::now() - start;
    co_await echo.join();
    co_return std::chrono::duration<double, std::nano>(elapsed).count() / kRoundTrips;
  });
}

void BM_SelectOf15AgainstAQueueHop(benchmark::State& state) {
  rt::runtime::Runtime runtime;
  double queue_ns = 0, select_ns = 0;
  for (auto _ : state) {
    queue_ns += round_trip_ns(runtime, false);
    select_ns += round_trip_ns(runtime, true);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["queue_round_trip_ns"] = queue_ns / n;
  state.counters["select15_round_trip_ns"] = select_ns / n;
  state.counters["ratio"] = select_ns / queue_ns;
}
BENCHMARK(BM_SelectOf15AgainstAQueueHop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
