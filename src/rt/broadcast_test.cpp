#include "rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using broadcast::RecvError;
using broadcast::TryRecvError;

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndGoesOnFromTheOldestKept) {
  auto [tx, rx] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_EQ(lag.error(), TryRecvError::Lagged);
  std::vector<int> got;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) got.push_back(*r);
  EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 10; i < 16; ++i) tx.send(i);
    auto r = co_await rx.recv();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), (RecvError{RecvError::Kind::Lagged, 2}));
    }
    auto next = co_await rx.recv();
    EXPECT_TRUE(next.ok() && *next == 12);
  });
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  auto [tx, first] = broadcast::channel<int>(8);
  tx.send(1);
  auto second = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(*first.try_recv(), 1);
  EXPECT_EQ(*first.try_recv(), 2);
  EXPECT_EQ(*second.try_recv(), 2);
  EXPECT_EQ(second.try_recv().error(), TryRecvError::Empty);

  EXPECT_EQ(tx.receiver_count(), 2u);
  { auto gone = std::move(second); }
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.send(3), 0u);  // nobody listens: not an error, nothing kept
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error(), TryRecvError::Empty);
}

TEST(Broadcast, ClosesWithTheLastSenderAfterWhatIsKept) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast::channel<int>(4);
    auto copy = tx;
    auto waiter = task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r.ok()) {
          EXPECT_EQ(r.error().kind, RecvError::Kind::Closed);
          co_return got;
        }
        got.push_back(*r);
      }
    });
    tx.send(1);
    { auto gone = std::move(tx); }
    co_await time::sleep_for(20ms);
    EXPECT_FALSE(waiter.is_finished());  // one sender is still there
    copy.send(2);
    { auto gone = std::move(copy); }
    auto got = co_await waiter.join();
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, (std::vector<int>{1, 2}));
    }
  });
}

}  // namespace
}  // namespace quillmere::rt
