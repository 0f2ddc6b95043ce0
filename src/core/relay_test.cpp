#include "core/relay.hpp"

#include <gtest/gtest.h>

namespace quillmere::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayConfig, ProductionTalksToTheRelayServiceOverTls) {
  const auto config = RelayConfig::production();
  EXPECT_EQ(config.url, "wss://relay.quillmere.app/quillmere/relay/v1");
}

TEST(RelayConfig, BackoffFollowsTheListAndRepeatsItsLastEntry) {
  const auto config = RelayConfig::production();
  const RelayConfig::Duration expected[] = {2s, 5s, 15s, 30s, 30s, 30s};
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(config.backoff_for(attempt), expected[attempt]) << "attempt " << attempt;
  }
  EXPECT_EQ(config.backoff_for(SIZE_MAX), 30s);
}

TEST(RelayConfig, AnEmptyBackoffListWaitsThirtySeconds) {
  auto config = RelayConfig::production();
  config.backoff.clear();
  EXPECT_EQ(config.backoff_for(0), 30s);
  EXPECT_EQ(config.backoff_for(7), 30s);
}

}  // namespace
}  // namespace quillmere::relay
