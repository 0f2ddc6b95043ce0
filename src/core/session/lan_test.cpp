#include "core/session/lan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/fakes/fake_lan_host.hpp"
#include "support/log_capture.hpp"

namespace quillmere::lan {
namespace {

using lan_host::FakeLanHost;
using lan_host::kIpv4Adapter;
using lan_host::kIpv6Adapter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr MacAddress kMacA{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
constexpr MacAddress kMacB{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

Adapter v4(MacAddress mac, Ipv4 address, std::uint8_t prefix) {
  return {kIpv4Adapter, mac, address, prefix};
}

TEST(MagicPacket, SyncBytesThenTheMacSixteenTimes) {
  const MagicPacket packet = magic_packet(kMacA);
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF) << i;
  for (std::size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], kMacA[(i - 6) % 6]) << i;
}

TEST(LocalAddress, OnlyThePrivateIpv4Ranges) {
  struct Case {
    Ipv4 address;
    bool local;
  };
  const Case cases[] = {
      {{10, 0, 0, 0}, true},        {{10, 255, 255, 255}, true},  {{172, 16, 0, 1}, true},
      {{172, 31, 255, 254}, true},  {{172, 15, 0, 1}, false},     {{172, 32, 0, 1}, false},
      {{192, 168, 1, 20}, true},    {{192, 169, 1, 20}, false},   {{127, 0, 0, 1}, false},
      {{169, 254, 3, 4}, false},    {{8, 8, 8, 8}, false},        {{0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local(c.address), c.local)
        << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "."
        << int(c.address[3]);
  }
}

TEST(WakeDestination, DirectedBroadcastOfQualifyingAdaptersOnly) {
  struct Case {
    const char* name;
    Adapter adapter;
    std::optional<Endpoint> want;
  };
  const Case cases[] = {
      {"/24", v4(kMacA, {192, 168, 1, 20}, 24), Endpoint{{192, 168, 1, 255}, 9}},
      {"/8", v4(kMacA, {10, 1, 2, 3}, 8), Endpoint{{10, 255, 255, 255}, 9}},
      {"/12 at the top of its range", v4(kMacA, {172, 20, 0, 9}, 12),
       Endpoint{{172, 31, 255, 255}, 9}},
      {"/20 across a byte", v4(kMacA, {10, 9, 17, 4}, 20), Endpoint{{10, 9, 31, 255}, 9}},
      {"/1 is the widest", v4(kMacA, {10, 0, 0, 1}, 1), Endpoint{{127, 255, 255, 255}, 9}},
      {"/30 is the narrowest", v4(kMacA, {10, 0, 0, 5}, 30), Endpoint{{10, 0, 0, 7}, 9}},
      {"/31 is skipped", v4(kMacA, {10, 0, 0, 4}, 31), std::nullopt},
      {"/32 is skipped", v4(kMacA, {10, 0, 0, 4}, 32), std::nullopt},
      {"/0 is skipped", v4(kMacA, {10, 0, 0, 4}, 0), std::nullopt},
      {"link-local", v4(kMacA, {169, 254, 1, 2}, 16), std::nullopt},
      {"loopback", v4(kMacA, {127, 0, 0, 1}, 8), std::nullopt},
      {"public", v4(kMacA, {203, 0, 113, 5}, 24), std::nullopt},
      {"not an IPv4 entry", Adapter{kIpv6Adapter, kMacA, {10, 0, 0, 4}, 24}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wake_destination(c.adapter), c.want) << c.name;
}

TEST(WelcomeMacs, LocalIpv4AdaptersInOrderEachMacOnce) {
  const Adapter adapters[] = {
      v4(kMacB, {127, 0, 0, 1}, 8),                        // loopback: skipped
      v4(kMacA, {192, 168, 1, 20}, 24),
      v4(kMacB, {169, 254, 9, 9}, 16),                     // link-local: skipped
      Adapter{kIpv6Adapter, kMacB, {10, 0, 0, 1}, 64},     // not IPv4: skipped
      v4(kMacA, {10, 0, 0, 7}, 8),                         // same MAC again: once
      v4(kMacB, {172, 16, 4, 4}, 32),                      // any prefix counts here
  };
  EXPECT_THAT(welcome_macs(adapters), ElementsAre("00:1A:2B:3C:4D:5E", "0A:0B:0C:0D:0E:0F"));
  EXPECT_THAT(welcome_macs({}), IsEmpty());
}

TEST(Wake, ThreeSendsPerQualifyingAdapterEvenWithTheSameMac) {
  FakeLanHost host({
      v4(kMacA, {192, 168, 1, 20}, 24),
      v4(kMacA, {127, 0, 0, 1}, 8),
      v4(kMacA, {10, 1, 2, 3}, 8),
      v4(kMacA, {10, 9, 9, 9}, 32),
  });
  const MacAddress target{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

  EXPECT_EQ(wake(host, target), 2u);

  const std::vector<FakeLanHost::Sent> sent = host.sent();
  ASSERT_EQ(sent.size(), 6u);
  const MagicPacket packet = magic_packet(target);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool first = i < 3;
    EXPECT_EQ(sent[i].from, (first ? Ipv4{192, 168, 1, 20} : Ipv4{10, 1, 2, 3})) << i;
    EXPECT_EQ(sent[i].to, (first ? Endpoint{{192, 168, 1, 255}, 9} : Endpoint{{10, 255, 255, 255}, 9}))
        << i;
    EXPECT_TRUE(std::equal(sent[i].bytes.begin(), sent[i].bytes.end(), packet.begin(), packet.end()))
        << i;
  }
}

TEST(Wake, AnAdapterCountsWhenOneOfItsThreeSendsWent) {
  const Ipv4 dead{192, 168, 1, 20};
  const Ipv4 flaky{10, 1, 2, 3};
  FakeLanHost host({v4(kMacA, dead, 24), v4(kMacA, flaky, 8)});
  host.fail_sends_from(dead);
  host.fail_first_sends_from(flaky, 2);
  const auto logger = log::get("quillmere_core::lan");
  test::LogCapture logs(logger, 16);
  const spdlog::level::level_enum level = logger->level();
  logger->set_level(spdlog::level::debug);
  const unsigned reached = wake(host, kMacB);
  logger->set_level(level);

  EXPECT_EQ(reached, 1u);

  ASSERT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(host.sent()[0].from, flaky);
  EXPECT_EQ(logs.lines().size(), 5u) << "each dropped send is logged at debug level";
  EXPECT_THAT(logs.last(), ::testing::HasSubstr("network is unreachable"));
}

TEST(Wake, NothingQualifiesOrEverySendFails) {
  FakeLanHost none({v4(kMacA, {127, 0, 0, 1}, 8), v4(kMacA, {169, 254, 1, 1}, 16)});
  EXPECT_EQ(wake(none, kMacB), 0u);
  EXPECT_THAT(none.sent(), IsEmpty());

  FakeLanHost failing({v4(kMacA, {192, 168, 1, 20}, 24)});
  failing.fail_sends_from({192, 168, 1, 20});
  EXPECT_EQ(wake(failing, kMacB), 0u);

  FakeLanHost empty({});
  EXPECT_EQ(wake(empty, kMacB), 0u);
}

}  // namespace
}  // namespace quillmere::lan
