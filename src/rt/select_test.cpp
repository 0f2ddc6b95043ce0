#include "rt/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/frame_slot.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "support/strand_block.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using select::Order;
using select::Select;

// Two queues made ready at once while a task waits on both: the losing side keeps its value,
// whether the task waits with `a.ready() || b.ready()` or with a select.
TEST(Select, ALosingArmTakesNothing) {
  runtime::Runtime rt;
  for (const bool with_select : {false, true}) {
    SCOPED_TRACE(with_select ? "select" : "ready() || ready()");
    auto [a_tx, a_rx] = queue::unbounded<int>();
    auto [b_tx, b_rx] = queue::unbounded<int>();
    test::StrandBlock block;
    auto waiter = task::spawn(rt.executor(), [&]() -> asio::awaitable<std::vector<int>> {
      block.post(co_await asio::this_coro::executor);  // runs once the wait below is parked
      if (with_select) {
        Select sel(Order::Random);
        sel.add(a_rx);
        sel.add(b_rx);
        co_await sel.next();
      } else {
        co_await (a_rx.ready() || b_rx.ready());
      }
      std::vector<int> got;
      for (auto* rx : {&a_rx, &b_rx}) {
        if (auto v = rx->try_recv(); v.ok()) got.push_back(*v);
      }
      co_return got;
    });
    block.wait_blocked();
    ASSERT_TRUE(a_tx.try_send(1).ok());
    ASSERT_TRUE(b_tx.try_send(2).ok());
    block.release();
    auto got = rt.block_on([&] { return waiter.join(); });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<int>{1, 2}));
  }
}

// Fixed order: whatever is queued, the first ready arm in the order wins, and a closed arm that
// is switched off no longer counts. Four queues, as a write loop serves them.
TEST(Select, FixedOrderServesQueuesByPriority) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::pair<queue::Sender<int>, queue::Receiver<int>>, 4> queues = {
        queue::bounded<int>(256), queue::bounded<int>(8), queue::bounded<int>(8), queue::bounded<int>(1)};
    Select sel(Order::Fixed);
    for (auto& q : queues) sel.add(q.second);
    // Lowest priority first, so that the order of sending cannot explain the order served.
    EXPECT_TRUE(queues[3].first.try_send(30).ok());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queues[2].first.try_send(20 + i).ok());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(queues[1].first.try_send(10 + i).ok());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(queues[0].first.try_send(i).ok());
    { auto gone = std::move(queues[1].first); }  // what it queued is still served, then Closed

    std::vector<int> served;
    for (;;) {
      const std::size_t arm = co_await sel.next();
      auto v = queues[arm].second.try_recv();
      if (v.ok()) {
        served.push_back(*v);
        if (served.size() == 8) break;
        continue;
      }
      EXPECT_EQ(arm, 1u);
      sel.enable(arm, false);
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 10, 11, 20, 21, 22, 30}));
    EXPECT_FALSE(sel.enabled(1));

    // Waiting: a value sent later to a low-priority queue wakes the select.
    auto late = task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(5ms);
      EXPECT_TRUE(queues[3].first.try_send(31).ok());
    });
    EXPECT_EQ(co_await sel.next(), 3u);
    EXPECT_EQ(*queues[3].second.try_recv(), 31);
    co_await late.join();
  });
}

TEST(Select, RandomOrderGivesEveryReadyArmItsTurn) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel(0);
    auto [unsent, pending] = oneshot::channel<int>();
    tx.send(1);
    { auto gone = std::move(unsent); }  // closed: ready for good
    Select sel(Order::Random);
    sel.add(rx);
    sel.add(pending);
    std::array<int, 2> wins{};
    for (int i = 0; i < 200; ++i) ++wins[co_await sel.next()];  // neither arm is ever taken from
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
  });
}

// A task's end, a deadline and the frame slot as arms; a deadline moved later is waited for
// again, not reported early.
TEST(Select, TaskEndsDeadlinesAndTheFrameSlot) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [go_tx, go_rx] = oneshot::channel<int>();
    auto worker = task::spawn(ex, [rx = std::move(go_rx)]() mutable -> asio::awaitable<int> {
      co_return *co_await rx.recv() * 2;
    });
    frame_slot::FrameSlot<int> frames;
    time::Deadline deadline(ex, time::Clock::now() + 1h);
    Select sel(Order::Fixed);
    const std::size_t ended = sel.add(worker);
    const std::size_t frame = sel.add(frames);
    const std::size_t timer = sel.add(deadline);

    auto producer = task::spawn(ex, [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(5ms);
      frames.put(7);
    });
    EXPECT_EQ(co_await sel.next(), frame);
    EXPECT_EQ(frames.take(), 7);
    co_await producer.join();

    const auto start = time::Clock::now();
    deadline.set(start + 20ms);
    EXPECT_EQ(co_await sel.next(), timer);
    EXPECT_GE(time::Clock::now(), start + 20ms);
    deadline.set(time::Clock::now() + 1h);

    EXPECT_TRUE(std::move(go_tx).send(21).ok());
    EXPECT_EQ(co_await sel.next(), ended);
    auto r = co_await worker.join();
    EXPECT_TRUE(r.ok() && *r == 42);
  });
}

// A sender is ready while its queue has a free place: the select wakes when the receiver makes
// room, and try_reserve then holds that place. An arm pointed at another source waits on that
// one from then on.
TEST(Select, ASendersRoomAndARepointedArm) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = queue::bounded<int>(1);
    auto [other_tx, other_rx] = queue::bounded<int>(1);
    EXPECT_TRUE(tx.try_send(1).ok());
    auto held = other_tx.try_reserve();  // the other queue is full too, by a held place
    EXPECT_TRUE(held.ok());
    EXPECT_EQ(other_tx.try_reserve().error(), queue::TrySendError::Full);

    Select sel(Order::Fixed);
    const std::size_t room = sel.add(tx);
    auto taker = task::spawn(ex, [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(5ms);
      (void)rx.try_recv();
    });
    EXPECT_EQ(co_await sel.next(), room);
    auto place = tx.try_reserve();
    EXPECT_TRUE(place.ok());
    co_await taker.join();

    sel.reset(room, other_tx, true);
    auto releaser = task::spawn(ex, [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(5ms);
      std::optional<queue::Permit<int>> dropped(std::move(*held));
    });
    EXPECT_EQ(co_await sel.next(), room);
    EXPECT_TRUE(other_tx.try_reserve().ok());
    co_await releaser.join();
    rx.close();
    EXPECT_TRUE(tx.is_ready()) << "a closed queue is ready: try_send answers at once";
    EXPECT_EQ(tx.try_reserve().error(), queue::TrySendError::Closed);
  });
}

// A deadline moved earlier by a helper on the task's own strand while the select waits on it
// (its wait ends early, aborted): the select waits again and wakes at the new instant.
TEST(Select, ADeadlineMovedDuringTheWaitIsWaitedForAgain) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = queue::unbounded<int>();
    time::Deadline deadline(ex, time::Clock::now() + 1h);
    Select sel(Order::Fixed);
    sel.add(rx);
    const std::size_t timer = sel.add(deadline);
    time::Clock::time_point moved_to{};
    auto mover = task::spawn(task::strand_of(ex), [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(5ms);
      moved_to = time::Clock::now() + 10ms;
      deadline.set(moved_to);
    });
    EXPECT_EQ(co_await sel.next(), timer);
    EXPECT_GE(time::Clock::now(), moved_to);
    co_await mover.join();
  });
}

// A deadline moved later, again and again, by a helper on the task's own strand while the select
// waits on it (as a session renews its idle deadline on every message): the select wakes at the
// last instant, not at one it was moved from.
TEST(Select, ADeadlineMovedLaterDuringTheWaitWakesOnlyAtItsLastInstant) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = queue::unbounded<int>();
    time::Deadline deadline(ex, time::Clock::now() + 5ms);
    Select sel(Order::Fixed);
    sel.add(rx);
    const std::size_t timer = sel.add(deadline);
    time::Clock::time_point moved_to{};
    auto mover = task::spawn(task::strand_of(ex), [&]() -> asio::awaitable<void> {
      for (int i = 2; i <= 6; ++i) {
        moved_to = time::Clock::now() + i * 5ms;
        deadline.set(moved_to);
      }
      co_return;
    });
    EXPECT_EQ(co_await sel.next(), timer);
    EXPECT_GE(time::Clock::now(), moved_to);
    EXPECT_EQ(deadline.when(), moved_to);
    co_await mover.join();
  });
}

// A source that is not a channel itself but waits through one (a receiver it may swap): its
// own wait is cancelled when another arm wins, and completes after the select is done.
struct Forwarding {
  oneshot::Receiver<int>* rx;
  bool is_ready() const { return rx->is_ready(); }
  template <class Waker>
  void ready(Waker w) {
    rx->ready(std::move(w));
  }
};

TEST(Select, AChannelWaitOfAnArmThatLostEndsAfterTheSelectSafely) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [answer_tx, answer_rx] = oneshot::channel<int>();
    auto [tx, rx] = queue::unbounded<int>();
    for (int turn = 0; turn < 3; ++turn) {
      Forwarding forwarding{&answer_rx};
      {
        Select sel(Order::Fixed);
        const std::size_t queue_arm = sel.add(rx);
        sel.add(forwarding);
        auto sender = task::spawn(co_await asio::this_coro::executor, [&tx]() -> asio::awaitable<void> {
          co_await time::sleep_for(2ms);
          (void)tx.try_send(1);
        });
        EXPECT_EQ(co_await sel.next(), queue_arm);
        co_await sender.join();
      }
      EXPECT_EQ(*rx.try_recv(), 1);
      co_await time::sleep_for(2ms);  // the cancelled wait completes now, after its select
    }
    EXPECT_TRUE(std::move(answer_tx).send(7).ok());
  });
}

TEST(Select, AnAbortEndsAWaitingSelect) {
  runtime::Runtime rt;
  auto [tx, rx] = queue::unbounded<int>();
  auto waiter = task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    Select sel(Order::Random);
    sel.add(rx);
    co_await sel.next();
  });
  auto r = rt.block_on([&] { return waiter.abort_and_join(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, task::JoinError::Kind::Aborted);
  EXPECT_TRUE(tx.try_send(1).ok());  // nothing of the wait is left in the queue
  EXPECT_EQ(*rx.try_recv(), 1);
}

// Two threads send a mix of queue values, watch changes and broadcasts while one task selects
// over them and a deadline it keeps re-arming: every value arrives exactly once, in order per
// source, and the last watch value is seen.
TEST(Select, EveryValueOfManyMixedEventsArrivesExactlyOnce) {
  constexpr int kEventsPerThread = 50'000;
  runtime::Runtime rt;
  auto [q_tx, q_rx] = queue::unbounded<std::uint64_t>();
  auto [w_tx, w_rx] = watch::channel<std::uint64_t>(0);
  auto [b_tx, b_rx] = broadcast::channel<std::uint64_t>(1 << 17);  // large enough never to lag

  struct Seen {
    std::uint64_t queued = 0, broadcast = 0, deadlines = 0, last_watch = 0;
    bool in_order = true;
  };
  auto consumer = task::spawn(rt.executor(), [&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    time::Deadline deadline(ex, time::Clock::now() + 1ms);
    Select sel(Order::Random);
    const std::size_t q = sel.add(q_rx), w = sel.add(w_rx), b = sel.add(b_rx), d = sel.add(deadline);
    Seen seen;
    std::uint64_t next_queued = 0, next_broadcast = 0;
    while (sel.enabled(q) || sel.enabled(w) || sel.enabled(b)) {
      const std::size_t arm = co_await sel.next();
      if (arm == q) {
        auto v = q_rx.try_recv();
        if (!v.ok()) {
          sel.enable(q, false);
          continue;
        }
        seen.in_order &= *v == next_queued++;
        ++seen.queued;
      } else if (arm == b) {
        auto v = b_rx.try_recv();
        if (!v.ok()) {
          seen.in_order &= v.error() == broadcast::TryRecvError::Closed;
          sel.enable(b, false);
          continue;
        }
        seen.in_order &= *v == next_broadcast++;
        ++seen.broadcast;
      } else if (arm == w) {
        if (!w_rx.has_changed()) {
          sel.enable(w, false);  // the sender is gone
          continue;
        }
        const std::uint64_t v = *w_rx.borrow_and_update();
        seen.in_order &= v >= seen.last_watch;
        seen.last_watch = v;
      } else if (arm == d) {
        ++seen.deadlines;
        deadline.set(time::Clock::now() + 1ms);
      }
    }
    co_return seen;
  });

  // Thread one: the queue and the watch; thread two: the broadcast and the watch's end.
  std::thread one([&, tx = std::move(q_tx)]() mutable {
    for (int i = 0; i < kEventsPerThread; ++i) {
      if (i % 2 == 0) {
        (void)tx.try_send(static_cast<std::uint64_t>(i / 2));
      } else {
        w_tx.send(static_cast<std::uint64_t>(i));
      }
    }
    auto gone = std::move(tx);
  });
  std::thread two([&, tx = std::move(b_tx)]() mutable {
    for (int i = 0; i < kEventsPerThread; ++i) tx.send(static_cast<std::uint64_t>(i));
    auto gone = std::move(tx);
  });
  one.join();
  two.join();
  { auto gone = std::move(w_tx); }

  auto seen = rt.block_on([&] { return time::timeout(60s, consumer.join()); });
  ASSERT_TRUE(seen.ok());
  ASSERT_TRUE(seen->ok());
  const Seen& s = **seen;
  EXPECT_TRUE(s.in_order);
  EXPECT_EQ(s.queued, kEventsPerThread / 2u);
  EXPECT_EQ(s.broadcast, static_cast<std::uint64_t>(kEventsPerThread));
  EXPECT_EQ(s.last_watch, kEventsPerThread - 1u);
}

}  // namespace
}  // namespace quillmere::rt
