#include "rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "support/strand_block.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using task::JoinError;

// Sets a flag when the coroutine frame that holds it is destroyed.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

TEST(Task, JoinGivesTheValueOrHowTheTaskEnded) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto value = task::spawn(ex, []() -> asio::awaitable<int> { co_return 42; });
    auto failing = task::spawn(ex, []() -> asio::awaitable<void> {
      throw std::runtime_error("broken");
      co_return;
    });
    auto v = co_await value.join();
    EXPECT_TRUE(v.ok() && *v == 42);
    auto f = co_await failing.join();
    EXPECT_FALSE(f.ok());
    if (!f.ok()) {
      EXPECT_EQ(f.error().kind, JoinError::Kind::Failed);
      EXPECT_EQ(f.error().text, "broken");
    }
    // Aborting a finished task changes nothing.
    value.abort();
    EXPECT_TRUE(value.is_finished());
  });
}

TEST(Task, AbortUnwindsAWaitingTaskAndJoinReportsIt) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = queue::unbounded<int>();
    std::atomic<bool> unwound = false;
    auto stuck = task::spawn(ex, [&]() -> asio::awaitable<void> {
      Unwound guard{&unwound};
      co_await rx.recv();  // nothing ever comes
    });

    // A bounded join that runs out leaves the task running; then it is aborted.
    auto bounded = co_await time::timeout(30ms, stuck.join());
    EXPECT_FALSE(bounded.ok());
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    auto r = co_await time::timeout(5s, stuck.join());
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_FALSE(r->ok());
      if (!r->ok()) {
        EXPECT_EQ(r->error().kind, JoinError::Kind::Aborted);
      }
    }
    EXPECT_TRUE(unwound);
    // The abandoned wait left nothing behind in the queue.
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(*rx.try_recv(), 1);
  });
}

TEST(Task, AbortIsSafeFromAnotherThreadAndBeforeTheTaskStarts) {
  runtime::Runtime rt;
  auto [tx, rx] = watch::channel(0);
  auto handle = task::spawn(rt.executor(), [&rx]() -> asio::awaitable<void> {
    for (;;) {
      (void)co_await rx.changed();
      rx.borrow_and_update();
    }
  });
  handle.abort();  // from the test's own thread, perhaps before the first step
  auto r = rt.block_on([&]() { return time::timeout(5s, handle.join()); });
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Aborted);
}

TEST(Task, SpawnNeverRunsTheTaskInsideTheCall) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::mutex m;
    task::Handle<void>* started = nullptr;
    std::optional<task::Handle<void>> handle;
    {
      // The caller holds a lock the task takes: starting it inline would deadlock.
      std::lock_guard lock(m);
      handle.emplace(task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        std::lock_guard inner(m);
        co_return;
      }));
      started = &*handle;
    }
    EXPECT_TRUE((co_await time::timeout(5s, started->join())).ok());
  });
}

TEST(Task, TasksOnOneStrandNeverRunAtTheSameTime) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto strand = task::new_strand(co_await asio::this_coro::executor);
    int counter = 0;  // unguarded on purpose: the strand is the guard
    auto bump = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        ++counter;
        co_await asio::post(asio::use_awaitable);
      }
    };
    auto a = task::spawn(strand, bump);
    auto b = task::spawn(strand, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(task::strand_of(co_await asio::this_coro::executor) == strand);
      co_await bump();
    });
    co_await a.join();
    co_await b.join();
    EXPECT_EQ(counter, 2000);
  });
}

// The join's time limit passes and then the joined task ends while the joining task's strand is
// busy: the join that timed out takes nothing, or it gave the result; either way the result is
// there once.
TEST(Task, AJoinThatLosesToItsTimeLimitKeepsTheResult) {
  runtime::Runtime rt;
  auto [go_tx, go_rx] = queue::unbounded<int>();
  auto worker = task::spawn(rt.executor(), [rx = std::move(go_rx)]() mutable -> asio::awaitable<int> {
    co_return *co_await rx.recv();
  });
  test::StrandBlock block;
  const auto deadline = time::Clock::now() + 5ms;
  auto joiner = task::spawn(rt.executor(), [&]() -> asio::awaitable<std::optional<int>> {
    block.post(co_await asio::this_coro::executor);
    auto first = co_await time::timeout_at(deadline, worker.join());
    if (first.ok()) co_return first->ok() ? std::optional<int>(**first) : std::nullopt;
    auto again = co_await worker.join();  // awaited again after the time-out
    co_return again.ok() ? std::optional<int>(*again) : std::nullopt;
  });
  block.wait_blocked();
  asio::steady_timer observer(rt.executor(), deadline + 1ns);  // every timer due before it fired
  observer.async_wait(asio::use_future).get();
  ASSERT_TRUE(go_tx.try_send(42).ok());  // the worker ends after the time-out was queued
  while (!worker.is_finished()) std::this_thread::yield();
  block.release();
  auto r = rt.block_on([&] { return joiner.join(); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::optional<int>(42));
}

TEST(Task, AbortAndJoinReportsTheAbort) {
  runtime::Runtime rt;
  auto [tx, rx] = queue::unbounded<int>();
  auto stuck = task::spawn(rt.executor(), [&]() -> asio::awaitable<void> { co_await rx.recv(); });
  auto r = rt.block_on([&] { return time::timeout(5s, stuck.abort_and_join()); });
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Aborted);
}

TEST(Group, SpawnsOnAGivenStrandAbortsAllItsMembersAndAwaitsThem) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto own = task::strand_of(ex);
    task::Group group;
    auto [stop_tx, stop_rx] = watch::channel(false);
    std::atomic<int> unwound = 0;

    // Helpers on this task's own strand, and one on a strand of its own.
    bool same_strand = true;
    for (int i = 0; i < 3; ++i) {
      group.start(own, [&]() -> asio::awaitable<void> {
        same_strand &= own.running_in_this_thread();
        struct Count {
          std::atomic<int>* n;
          ~Count() { ++*n; }
        } count{&unwound};
        co_await time::sleep_for(1h);
      });
    }
    group.start(ex, [stop = stop_rx]() -> asio::awaitable<void> {
      // Ends only when told to, as the server's tasks do on the shutdown watch.
      while (!*stop.borrow()) (void)co_await stop.changed();
    });
    auto quick = group.spawn(ex, []() -> asio::awaitable<int> { co_return 7; });

    // Not closed yet: the wait runs out even once the quick member has ended.
    auto quick_value = co_await quick.join();
    EXPECT_TRUE(quick_value.ok() && *quick_value == 7);
    EXPECT_FALSE((co_await group.wait_for(20ms)).ok());
    EXPECT_EQ(group.size(), 4u);
    group.close();
    EXPECT_FALSE((co_await group.wait_for(20ms)).ok());
    EXPECT_EQ(group.size(), 4u);  // left running, not aborted

    bool ran = false;
    auto refused = group.spawn(own, [&]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    });
    auto r = co_await refused.join();
    EXPECT_TRUE(!r.ok() && r.error().kind == JoinError::Kind::Aborted);

    EXPECT_TRUE((co_await group.shutdown(5s)).ok());
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(unwound, 3);
    EXPECT_TRUE(same_strand);
    EXPECT_FALSE(ran);
  });
}

}  // namespace
}  // namespace quillmere::rt
