/*
 * Runs time::timeout on a real runtime against an operation that finishes, one that outlasts its
 * limit and one that throws.
 */
#include "core/rt/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "core/rt/runtime.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Its destructor records that the coroutine holding it has unwound; the flag must outlive it.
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
        // The unreachable co_return makes the lambda a coroutine, so this throws inside the
        // awaited operation, not at the call.
        throw std::runtime_error("broken");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // Waiting out the limit before rethrowing would take the full hour.
    EXPECT_LT(time::Clock::now() - start, 10min);
  });
}

}  // namespace
}  // namespace quillmere::rt
