#include "app/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace quillmere::workers {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // a fault fails the test instead of hanging it

// Closes the set on another thread; whether that returned within the bound.
bool closes(Workers& workers) {
  auto closed = std::async(std::launch::async, [&] { workers.close(); });
  return closed.wait_for(kBound) == std::future_status::ready;
}

TEST(Workers, CloseStopsWaitingWorkJoinsEveryThreadAndTakesNoMore) {
  Workers workers;
  std::atomic<int> finished{0};
  std::atomic<bool> pause_ended_early{false};
  ASSERT_TRUE(workers.spawn([&](std::stop_token) { ++finished; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.spawn([&](std::stop_token stop) {
      if (!pause(stop, 1h)) pause_ended_early = true;
      ++finished;
    }));
  }
  ASSERT_TRUE(closes(workers)) << "close waited for an hour's pause";
  EXPECT_EQ(finished, 4) << "close returned before every thread ended";
  EXPECT_TRUE(pause_ended_early);

  std::atomic<bool> ran{false};
  EXPECT_FALSE(workers.spawn([&](std::stop_token) { ran = true; }));
  workers.close();  // again: nothing to do
  EXPECT_FALSE(ran);
}

TEST(Workers, APauseThatIsNotStoppedLastsItsTime) {
  std::stop_source never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pause(never.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace quillmere::workers
