#include "core/rdp_channel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::rdp_channel {
namespace {

using Chunks = std::vector<Bytes>;

Chunks drain(rt::queue::Receiver<Bytes>& rx) {
  Chunks got;
  for (auto c = rx.try_recv(); c.ok(); c = rx.try_recv()) got.push_back(std::move(*c));
  return got;
}

// The feed never waits and never loses a chunk while its tunnel runs: a chunk the full queue
// cannot take is kept until flush finds room.
TEST(Feed, KeepsTheChunkAFullQueueCannotTakeUntilThereIsRoom) {
  auto [tx, rx] = rt::queue::bounded<Bytes>(1);
  Feed feed;
  feed.push({9});  // no tunnel: dropped
  EXPECT_FALSE(feed.holds());
  feed.attach(std::move(tx));
  feed.push({1});
  feed.push({2});
  EXPECT_TRUE(feed.holds());
  EXPECT_FALSE(feed.is_ready());
  feed.flush();  // no room yet: still kept
  EXPECT_TRUE(feed.holds());
  EXPECT_EQ(drain(rx), (Chunks{{1}}));
  EXPECT_TRUE(feed.is_ready());
  feed.flush();
  EXPECT_FALSE(feed.holds());
  EXPECT_EQ(drain(rx), (Chunks{{2}}));
}

TEST(Feed, AGoneTunnelOrADetachDropsTheKeptChunk) {
  for (const bool detach : {false, true}) {
    auto [tx, rx] = rt::queue::bounded<Bytes>(1);
    Feed feed;
    feed.attach(std::move(tx));
    feed.push({1});
    feed.push({2});
    if (detach) {
      feed.detach();
      EXPECT_EQ(drain(rx), (Chunks{{1}})) << "what was queued is still drained";
    } else {
      rx.close();
      EXPECT_TRUE(feed.is_ready());
      feed.flush();
    }
    EXPECT_FALSE(feed.holds()) << detach;
  }
}

}  // namespace
}  // namespace quillmere::rdp_channel
