/*
 * Exercises the runtime's blocking pool from coroutine tasks: where a job runs, where its awaiting
 * task resumes, how an exception comes back, and what an abort does while a job is running. Each
 * test makes its own Runtime and waits on it from the test thread through block_on.
 */
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, BlockingJobsRunOnThePoolAndTheTaskResumesOnItsStrand) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto strand = task::strand_of(co_await asio::this_coro::executor);
    // Written on a pool thread and read after the co_await without a lock: the task's resumption
    // is posted only once the job has returned.
    std::thread::id job_thread;
    const int v = co_await runtime::spawn_blocking(rt.blocking_executor(), [&] {
      job_thread = std::this_thread::get_id();
      return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(strand.running_in_this_thread());
    EXPECT_NE(job_thread, std::this_thread::get_id());

    bool thrown = false;
    try {
      co_await runtime::spawn_blocking(rt.blocking_executor(), [] { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  });
}

TEST(Runtime, ATaskFindsItsRuntimesBlockingPoolByItself) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::thread::id job_thread;
    const int v = co_await runtime::spawn_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 6;
    });
    EXPECT_EQ(v, 6);
    EXPECT_NE(job_thread, std::this_thread::get_id());
  });
  // A context that is no Runtime's has no pool.
  asio::io_context other;
  EXPECT_EQ(runtime::blocking_pool_of(other.get_executor()), std::nullopt);
}

TEST(Runtime, AnAbortWaitsForTheBlockingJobItInterrupts) {
  runtime::Runtime rt;
  std::atomic<bool> job_done = false;
  std::atomic<bool> job_started = false;
  auto handle = task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt.blocking_executor(), [&] {
      job_started = true;
      std::this_thread::sleep_for(50ms);
      job_done = true;
    });
    // Keeps the task from finishing normally: if the abort did not take effect, the join below
    // would wait out this hour.
    co_await time::sleep_for(1h);
  });
  while (!job_started) std::this_thread::yield();
  // Aborting before job_started is set could end the task before its job was ever posted, and
  // job_done would stay false.
  handle.abort();
  auto r = rt.block_on([&] { return handle.join(); });
  EXPECT_TRUE(job_done);  // the job's captures were never left dangling
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, task::JoinError::Kind::Aborted);
}

}  // namespace
}  // namespace quillmere::rt
