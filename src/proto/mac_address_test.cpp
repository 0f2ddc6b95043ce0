#include "proto/mac_address.hpp"

#include <gtest/gtest.h>

namespace quillmere::mac_address {
namespace {

TEST(MacText, WritesUpperCasePairsWithLeadingZeros) {
  EXPECT_EQ(to_text({0x0a, 0x00, 0xff, 0x1b, 0x02, 0xc3}), "0A:00:FF:1B:02:C3");
}

TEST(MacText, ReadsWhatItWrites) {
  const MacAddress mac{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(parse(to_text(mac)), mac);
}

TEST(MacText, ParseTable) {
  const MacAddress abc{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  struct Case {
    const char* text;
    std::optional<MacAddress> want;
  };
  const Case cases[] = {
      {"00:11:22:AA:BB:CC", abc},
      {"00:11:22:aa:bb:cc", abc},
      {"00-11-22-aa-bb-cc", abc},
      {"00-11-22-AA-bb-Cc", abc},
      {"00:11:22:AA:BB:CC:", std::nullopt},
      {":00:11:22:AA:BB:CC", std::nullopt},
      {"00:11:22:AA:BB", std::nullopt},
      {"00:11:22:AA:BB:CC:DD", std::nullopt},
      {"00:11:22:AA:BB:C", std::nullopt},
      {"0:11:22:AA:BB:CC", std::nullopt},
      {"00:11:22-AA:BB:CC", std::nullopt},  // mixed separators
      {"00 11 22 AA BB CC", std::nullopt},
      {"00:11:22:AA:BB: C", std::nullopt},
      {"00:11::2:AA:BB:CC", std::nullopt},
      {"00.11.22.AA.BB.CC", std::nullopt},
      {"00:11:22:AA:BB:CG", std::nullopt},
      {"0011.22AA.BBCC", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},  // all zero
      {"01:11:22:AA:BB:CC", std::nullopt},  // group address
      {"FF:FF:FF:FF:FF:FF", std::nullopt},  // broadcast is a group address
      {"02:11:22:AA:BB:CC", MacAddress{0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::mac_address
