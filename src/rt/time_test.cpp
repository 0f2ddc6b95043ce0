#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/strand_block.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

TEST(Timeout, GivesTheValueOrCancelsTheOperationWhenTheLimitPasses) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto quick = co_await time::timeout(5s, []() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_TRUE(quick.ok() && *quick == 7);

    std::atomic<bool> unwound = false;
    auto slow = co_await time::timeout(20ms, [&]() -> asio::awaitable<void> {
      Unwound guard{&unwound};
      co_await time::sleep_for(1h);
    }());
    EXPECT_FALSE(slow.ok());
    EXPECT_TRUE(unwound);  // cancelled and awaited to its end before timeout returned
  });
}

TEST(Timeout, AFailureGoesThroughAtOnceNotAtTheDeadline) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto start = time::Clock::now();
    bool thrown = false;
    try {
      (void)co_await time::timeout(1h, []() -> asio::awaitable<void> {
        throw std::runtime_error("broken");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_LT(time::Clock::now() - start, 10min);
  });
}

// Blocks the calling thread (not one of the runtime's) until a timer set to `after` has fired on
// the runtime, so that every timer due before it has fired as well.
void wait_for_timers(const asio::any_io_executor& ex, time::Clock::time_point after) {
  asio::steady_timer observer(ex, after + std::chrono::nanoseconds(1));
  observer.async_wait(asio::use_future).get();
}

// The limit passes and then the value arrives while the waiting task's strand is busy, so both
// are there when it runs again: the value that the operation took is given, not a time-out.
TEST(Timeout, AValueTakenAsTheLimitPassesIsNotLost) {
  runtime::Runtime rt;
  auto [tx, rx] = queue::unbounded<int>();
  test::StrandBlock block;
  const auto deadline = time::Clock::now() + 5ms;
  auto waiter = task::spawn(rt.executor(), [&]() -> asio::awaitable<Result<Result<int, queue::Closed>, time::TimedOut>> {
    block.post(co_await asio::this_coro::executor);
    co_return co_await time::timeout_at(deadline, rx.recv());
  });
  block.wait_blocked();
  wait_for_timers(rt.executor(), deadline);  // the time-out is queued first, then the value
  ASSERT_TRUE(tx.try_send(5).ok());
  block.release();
  auto r = rt.block_on([&] { return waiter.join(); });
  ASSERT_TRUE(r.ok());
  const bool delivered = r->ok() && (*r)->ok() && ***r == 5;
  const bool still_queued = rx.try_recv().ok();
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(still_queued);
}

}  // namespace
}  // namespace quillmere::rt
