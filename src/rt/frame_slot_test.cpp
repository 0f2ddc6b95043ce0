#include "rt/frame_slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/strand_block.hpp"

namespace quillmere::rt {
namespace {

namespace asio = boost::asio;

TEST(FrameSlot, TheNewestValueWinsAndTheReplacedOnesAreCountedAndDropped) {
  frame_slot::FrameSlot<std::pair<int, oneshot::Sender<int>>> slot;
  std::vector<oneshot::Receiver<int>> delivered;
  for (int i = 1; i <= 3; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(slot.put({i, std::move(tx)}), i > 1);
    delivered.push_back(std::move(rx));
  }
  auto frame = slot.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 3);
  EXPECT_FALSE(slot.take());
  EXPECT_EQ(slot.take_dropped(), 2u);
  EXPECT_EQ(slot.take_dropped(), 0u);
  // A replaced value is dropped at once: its delivery signal closes unfired.
  EXPECT_EQ(delivered[0].try_recv().error(), oneshot::TryRecvError::Closed);
  EXPECT_EQ(delivered[1].try_recv().error(), oneshot::TryRecvError::Closed);
  EXPECT_EQ(delivered[2].try_recv().error(), oneshot::TryRecvError::Empty);
}

// The consumer waits in next(); puts made while its strand is busy wake it once, and it gets the
// newest value.
TEST(FrameSlot, AWaitingConsumerIsWokenWithTheNewestValue) {
  runtime::Runtime rt;
  frame_slot::FrameSlot<std::string> slot;
  test::StrandBlock block;
  auto consumer = task::spawn(rt.executor(), [&]() -> asio::awaitable<std::string> {
    block.post(co_await asio::this_coro::executor);
    co_return co_await slot.next();
  });
  block.wait_blocked();
  slot.put("old");
  slot.put("new");
  block.release();
  auto got = rt.block_on([&] { return consumer.join(); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new");
  EXPECT_FALSE(slot.is_ready());
  EXPECT_EQ(slot.take_dropped(), 1u);
}

}  // namespace
}  // namespace quillmere::rt
