#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough for a wrong wake-up to show, short enough to keep the test quick.
constexpr auto kQuiet = 50ms;

TEST(Watch, WakesReceiversOnlyOnARealChange) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<std::string>("a");

    EXPECT_FALSE(tx.send("a"));
    EXPECT_FALSE(tx.modify([](std::string&) { return false; }));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE((co_await time::timeout(kQuiet, rx.changed())).ok());

    // A change made while the receiver waits, from another task.
    auto sender = task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await time::sleep_for(10ms);
      EXPECT_TRUE(tx.send("b"));
    });
    auto woke = co_await time::timeout(5s, rx.changed());
    EXPECT_TRUE(woke.ok() && woke->ok());
    EXPECT_EQ(*rx.borrow_and_update(), "b");
    EXPECT_TRUE((co_await sender.join()).ok());

    // Seen now: no further wake-up until the next change.
    EXPECT_FALSE((co_await time::timeout(kQuiet, rx.changed())).ok());
  });
}

TEST(Watch, ChangeBeforeTheWaitIsSeenAndStaysUnseenUntilMarked) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel(1);
    auto late = tx.subscribe();  // subscribes after nothing changed
    tx.send(2);
    auto later = tx.subscribe();  // has seen 2 already

    EXPECT_TRUE((co_await rx.changed()).ok());
    // changed() marks nothing, so a wait that lost a race loses no change.
    EXPECT_TRUE((co_await rx.changed()).ok());
    EXPECT_EQ(*rx.borrow(), 2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(*rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());

    EXPECT_TRUE(late.has_changed());
    EXPECT_FALSE(later.has_changed());
    co_return;
  });
}

TEST(Watch, ReceiverLearnsTheSenderIsGoneAfterTheLastChange) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel(0);
    auto waiting = rx;
    waiting.borrow_and_update();
    auto waiter = task::spawn(co_await asio::this_coro::executor,
                              [&]() -> asio::awaitable<Status<watch::Closed>> { co_return co_await waiting.changed(); });
    co_await time::sleep_for(10ms);
    {
      auto gone = std::move(tx);
      gone.send(7);
    }
    // The waiter wakes for the last change; the value is still there to read.
    auto first = co_await waiter.join();
    EXPECT_TRUE(first.ok() && first->ok());
    EXPECT_TRUE((co_await rx.changed()).ok());
    EXPECT_EQ(*rx.borrow_and_update(), 7);
    auto closed = co_await rx.changed();
    EXPECT_FALSE(closed.ok());
  });
}

}  // namespace
}  // namespace quillmere::rt
