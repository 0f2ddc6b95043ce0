#include "core/server/server_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::server_config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerConfigProduction, DurationsAndLimitsAreTheBuiltInValues) {
  const ServerConfig config = ServerConfig::production("/settings");

  struct Duration {
    const char* field;
    ServerConfig::Duration actual;
    milliseconds expected;
  };
  const Duration durations[] = {
      {"idle", config.idle, seconds{6}},
      {"handshake", config.handshake, seconds{10}},
      {"pair_step", config.pair_step, seconds{10}},
      {"pair_confirm", config.pair_confirm, seconds{120}},
      {"pair_min_shown", config.pair_min_shown, seconds{2}},
      {"pairing_failures", config.pairing_failures, seconds{600}},
      {"rdp_connect", config.rdp_connect, seconds{3}},
      {"direct_renew", config.direct_renew, seconds{1200}},
      {"direct_retry", config.direct_retry, seconds{300}},
  };
  for (const auto& d : durations) {
    EXPECT_EQ(d.actual, d.expected) << d.field;
  }

  struct Count {
    const char* field;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  const Count counts[] = {
      {"pending_total", config.pending_total, 16},
      {"pending_per_ip", config.pending_per_ip, 4},
      {"relay_pending", config.relay_pending, 4},
      {"direct_pending", config.direct_pending, 4},
      {"direct_per_minute", config.direct_per_minute, 30},
      {"rdp_opens_per_minute", config.rdp_opens_per_minute, 6},
      {"wakes_per_minute", config.wakes_per_minute, 10},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(c.actual, c.expected) << c.field;
  }
}

TEST(ServerConfigProduction, AddressesFoldersAndHooks) {
  const ServerConfig config = ServerConfig::production("/home/u/.config/quillmere");

  EXPECT_EQ(config.dir, std::filesystem::path("/home/u/.config/quillmere"));
  EXPECT_EQ(config.ports, (std::vector<std::uint16_t>{47811, 47812, 47813, 47814, 47815}));
  EXPECT_EQ(config.bind_address, asio::ip::make_address("0.0.0.0"));
  EXPECT_TRUE(config.bind_address.is_v4());
  EXPECT_TRUE(config.browse_roots.empty());
  EXPECT_FALSE(config.shared_folder.has_value());
  ASSERT_TRUE(config.relay.has_value());
  EXPECT_EQ(config.relay->url, relay::RelayConfig::production().url);
  EXPECT_FALSE(config.bt_address.has_value());
  EXPECT_TRUE(config.rdp_offered);

  EXPECT_EQ(config.screen, nullptr);
  EXPECT_EQ(config.input, nullptr);
  EXPECT_EQ(config.video, nullptr);
  EXPECT_EQ(config.power, nullptr);
  EXPECT_EQ(config.lan, nullptr);
  EXPECT_EQ(config.rdp, nullptr);
  EXPECT_EQ(config.browse_gate, nullptr);

  ASSERT_NE(config.lan_gate, nullptr);
  EXPECT_TRUE(config.lan_gate->is_open());
  ASSERT_TRUE(config.is_private);
  EXPECT_TRUE(config.is_private(asio::ip::make_address("192.168.1.20")));
  EXPECT_FALSE(config.is_private(asio::ip::make_address("203.0.113.7")));
}

TEST(ServerConfigProduction, RelayViewTuning) {
  const view::ViewTuning& t = ServerConfig::production("/settings").view_tuning;

  EXPECT_EQ(t.budget, std::optional<std::uint64_t>{120'000});
  EXPECT_EQ(t.max_side, std::optional<std::uint32_t>{640});
  EXPECT_EQ(t.motion_max_side, std::nullopt);
  EXPECT_EQ(t.h264_max_side, std::optional<std::uint32_t>{960});
  EXPECT_EQ(t.min_interval, milliseconds{100});
  EXPECT_EQ(t.idle_after, seconds{2});
  EXPECT_EQ(t.pause_after, seconds{10});
  EXPECT_EQ(t.idle_interval, std::optional<view::ViewTuning::Duration>{seconds{1}});
  EXPECT_EQ(t.h264_bitrate, 800'000u);
  EXPECT_EQ(t.quality_motion, 40);
  EXPECT_EQ(t.quality_sharp, 70);
}

TEST(ServerConfig, CopiesShareTheLanGate) {
  const ServerConfig first = ServerConfig::production("/settings");
  const ServerConfig restart_copy = first;

  first.lan_gate->set_open(false);
  EXPECT_FALSE(restart_copy.lan_gate->is_open()) << "a copy made at a restart sees the current flag";
}

}  // namespace
}  // namespace quillmere::server_config
