// Wake-on-LAN through the real adapter layer, run by run.sh: the Sender tests inside the
// computer's namespace (adapter qw0 with 10.77.9.2/24, 10.77.10.2/24, 10.77.11.2/32 and
// 169.254.7.2/16), the Listener tests afterwards on what the peer namespace received on port 9.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/session/lan.hpp"

namespace quillmere::lan {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Shared by both halves: the Sender test wakes this address and the Listener test rebuilds the
// expected packet from it.
constexpr MacAddress kTarget{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class Sender : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    adapter_address_ = env("QM_WAKE_ADAPTER_MAC");
    if (adapter_address_.empty()) GTEST_SKIP() << "runs only inside the namespaces of run.sh";
  }
  std::string adapter_address_;
};

TEST_F(Sender, ListsTheVethAddressesWithTheirHardwareAddress) {
  const std::vector<Adapter> adapters = LanHost::create()->adapters();
  const std::optional<MacAddress> mac = mac_address::parse(adapter_address_);
  ASSERT_TRUE(mac);
  EXPECT_THAT(adapters, Contains(Adapter{lan_host::kIpv4Adapter, *mac, {10, 77, 9, 2}, 24}));
  EXPECT_THAT(adapters, Contains(Adapter{lan_host::kIpv4Adapter, *mac, {10, 77, 11, 2}, 32}));
  std::vector<std::string> macs = welcome_macs(adapters);
  // Only this side is lowered, so QM_WAKE_ADAPTER_MAC has to be in lower case already.
  for (std::string& text : macs) text = lower(text);
  // ElementsAre wants exactly one entry, although the adapter appears once per address in the list
  // above.
  EXPECT_THAT(macs, ElementsAre(adapter_address_)) << "loopback and link-local are left out";
}

// The /32 has no subnet to broadcast to and the link-local address does not count, which leaves
// the two /24 networks.
TEST_F(Sender, WakesThroughBothQualifyingSubnets) {
  EXPECT_EQ(wake(*LanHost::create(), kTarget), 2u);
}

TEST(Listener, GotThreeMagicPacketsOnEachSubnetBroadcast) {
  const std::string path = env("QM_WAKE_RECEIVED");
  if (path.empty()) GTEST_SKIP() << "runs only from run.sh";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;

  const MagicPacket packet = magic_packet(kTarget);
  std::ostringstream hex;
  // High nibble first, in lower case: 0x52 becomes "52".
  for (std::uint8_t b : packet) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 0xF];
  const std::string bytes = hex.str();

  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string on9 = "10.77.9.2 10.77.9.255 " + bytes;
  const std::string on10 = "10.77.10.2 10.77.10.255 " + bytes;
  // Order is free but the count is exact, so a lost, repeated or stray packet fails the test. Each
  // line holds source, destination and payload.
  EXPECT_THAT(lines, UnorderedElementsAre(on9, on9, on9, on10, on10, on10));
}

}  // namespace
}  // namespace quillmere::lan
