#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValueOrTellsThatTheOtherSideIsGone) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;

    auto [tx, rx] = oneshot::channel<std::string>();
    auto sender = task::spawn(ex, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      co_await time::sleep_for(10ms);
      EXPECT_TRUE(std::move(tx).send("yes").ok());
    });
    auto value = co_await rx.recv();
    EXPECT_TRUE(value.ok() && *value == "yes");
    co_await sender.join();

    auto [unsent, waiting] = oneshot::channel<std::string>();
    auto dropper = task::spawn(ex, [&, unsent = std::move(unsent)]() mutable -> asio::awaitable<void> {
      co_await time::sleep_for(10ms);
      auto gone = std::move(unsent);
    });
    EXPECT_FALSE((co_await waiting.recv()).ok());
    co_await dropper.join();

    auto [late, dropped] = oneshot::channel<std::string>();
    EXPECT_FALSE(late.is_closed());
    { auto gone = std::move(dropped); }
    EXPECT_TRUE(late.is_closed());
    EXPECT_FALSE(std::move(late).send("nobody").ok());
  });
}

}  // namespace
}  // namespace quillmere::rt
