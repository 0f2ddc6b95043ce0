#include "rt/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using queue::TryRecvError;
using queue::TrySendError;

TEST(Queue, TrySendTellsAFullQueueFromAClosedOne) {
  auto [tx, rx] = queue::bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3).ok());

  rx.close();
  EXPECT_EQ(tx.try_send(4).error(), TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(*rx.try_recv(), 2);  // what was queued before the close is still there
  EXPECT_EQ(*rx.try_recv(), 3);

  auto [tx2, rx2] = queue::bounded<int>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1).error(), TrySendError::Closed);
}

TEST(Queue, ValuesSentBeforeTheLastSenderLeftAreStillReceived) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = queue::unbounded<int>();
    auto copy = tx;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.try_send(i).ok());  // never full
    { auto gone = std::move(tx); }
    EXPECT_TRUE(copy.try_send(1000).ok());
    { auto gone = std::move(copy); }
    int expected = 0;
    for (auto r = co_await rx.recv(); r.ok(); r = co_await rx.recv()) EXPECT_EQ(*r, expected++);
    EXPECT_EQ(expected, 1001);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  });
}

TEST(Queue, SendAndReserveWaitForAFreePlace) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = queue::bounded<int>(1);
    auto permit = co_await tx.reserve();
    EXPECT_TRUE(permit.ok());
    EXPECT_EQ(tx.try_send(1).error(), TrySendError::Full);  // the reserved place counts

    auto sender = task::spawn(ex, [&]() -> asio::awaitable<Status<queue::Closed>> { co_return co_await tx.send(2); });
    co_await time::sleep_for(20ms);
    EXPECT_FALSE(sender.is_finished());

    EXPECT_TRUE(std::move(*permit).send(1).ok());
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_TRUE((co_await sender.join()).ok());
    EXPECT_EQ(*co_await rx.recv(), 2);

    // A dropped permit frees its place; a receiver that goes away ends a waiting send.
    { auto unused = co_await tx.reserve(); }
    EXPECT_TRUE(tx.try_send(3).ok());
    auto blocked = task::spawn(ex, [&]() -> asio::awaitable<Status<queue::Closed>> { co_return co_await tx.send(4); });
    co_await time::sleep_for(20ms);
    { auto gone = std::move(rx); }
    auto r = co_await blocked.join();
    EXPECT_TRUE(r.ok() && !r->ok());
  });
}

TEST(Queue, APermitReportsAReceiverThatHasGone) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = queue::bounded<int>(2);
    auto kept = co_await tx.reserve();
    auto late = co_await tx.reserve();
    rx.close();
    EXPECT_EQ(std::move(*kept).send(1).error(), queue::Closed{});  // closed, not silently dropped
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    { auto gone = std::move(rx); }
    EXPECT_EQ(std::move(*late).send(2).error(), queue::Closed{});
  });
}

TEST(Queue, DroppingTheReceiverDropsWhatIsQueued) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = queue::bounded<oneshot::Sender<int>>(4);
    auto [signal, delivered] = oneshot::channel<int>();
    EXPECT_TRUE(tx.try_send(std::move(signal)).ok());
    { auto gone = std::move(rx); }
    // The queued sender was dropped with the queue, so its receiver sees it closed at once.
    auto r = co_await time::timeout(5s, delivered.recv());
    EXPECT_TRUE(r.ok() && !r->ok());
  });
}

}  // namespace
}  // namespace quillmere::rt
