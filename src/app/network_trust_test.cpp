#include "app/network_trust.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::network_trust {
namespace {

const Net kHome{"home", "Home", NetCategory::Private};
const Net kCafe{"cafe", "Cafe", NetCategory::Public};
const Net kAirport{"airport", "Airport", NetCategory::Public};
const Net kOffice{"office", "Office", NetCategory::Domain};

settings::Settings with_lists(std::vector<std::string> trusted, std::vector<std::string> declined) {
  settings::Settings s;
  s.trusted_networks = std::move(trusted);
  s.declined_networks = std::move(declined);
  return s;
}

TEST(NetworkTrust, DecisionAndTrayRowFollowTheNetworksAndAnswers) {
  struct Case {
    const char* what;
    std::vector<Net> nets;
    settings::Settings settings;
    LanDecision decision;
    std::optional<TrayNetwork> row;
  };
  const std::vector<Case> cases = {
      {"no networks", {}, with_lists({}, {"cafe"}), {LanDecision::Open{}}, std::nullopt},
      {"a private network beside declined public ones", {kCafe, kHome, kAirport}, with_lists({}, {"cafe", "airport"}),
       {LanDecision::Open{}}, std::nullopt},
      {"only company networks", {kOffice}, {}, {LanDecision::Company{}}, std::nullopt},
      {"nothing answered", {kCafe, kAirport}, {}, {LanDecision::Ask{kCafe}}, TrayNetwork{kCafe, false}},
      {"the first declined", {kCafe, kAirport}, with_lists({}, {"cafe"}), {LanDecision::Ask{kAirport}},
       TrayNetwork{kCafe, false}},
      {"both declined", {kCafe, kAirport}, with_lists({}, {"airport", "cafe"}), {LanDecision::Closed{kCafe}},
       TrayNetwork{kCafe, false}},
      {"the second trusted", {kCafe, kAirport, kOffice}, with_lists({"airport"}, {"cafe"}), {LanDecision::Open{}},
       TrayNetwork{kAirport, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lan_decision(c.nets, c.settings), c.decision) << c.what << ": " << describe(lan_decision(c.nets, c.settings));
    EXPECT_EQ(tray_network(c.nets, c.settings), c.row) << c.what;
  }
}

TEST(NetworkTrust, DecisionsDifferByTheirNetwork) {
  const Net renamed{"cafe", "Cafe 2", NetCategory::Public};
  EXPECT_NE((LanDecision{LanDecision::Ask{kCafe}}), (LanDecision{LanDecision::Ask{renamed}}));
  EXPECT_NE((LanDecision{LanDecision::Ask{kCafe}}), (LanDecision{LanDecision::Closed{kCafe}}));
  EXPECT_EQ(describe({LanDecision::Ask{kCafe}}), "Ask(Net { id: \"cafe\", name: \"Cafe\", category: Public })");
}

TEST(NetworkTrust, RememberKeepsTheNewest32AndMovesRepeatsToTheEnd) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back("n" + std::to_string(i));
  auto repeated = ids;
  remember(repeated, "n5");
  ASSERT_EQ(repeated.size(), 32u);
  EXPECT_EQ(repeated.back(), "n5");
  EXPECT_EQ(std::count(repeated.begin(), repeated.end(), "n5"), 1);
  EXPECT_EQ(repeated.front(), "n0");

  remember(ids, "new");
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), "n1");
  EXPECT_EQ(ids.back(), "new");
}

TEST(NetworkTrust, AnAnswerMovesTheIdBetweenTheLists) {
  auto s = with_lists({"a"}, {"cafe", "b", "cafe"});
  trust(s, "cafe");
  EXPECT_EQ(s.declined_networks, (std::vector<std::string>{"b"}));
  EXPECT_EQ(s.trusted_networks, (std::vector<std::string>{"a", "cafe"}));
  decline(s, "a");
  EXPECT_EQ(s.trusted_networks, (std::vector<std::string>{"cafe"}));
  EXPECT_EQ(s.declined_networks, (std::vector<std::string>{"b", "a"}));
}

TEST(NetworkTrust, Texts) {
  EXPECT_EQ(trust_menu_text("Tom & Jerry"), "이 네트워크('Tom && Jerry')에서 폰 연결 받기");
  const std::string asked = ask_text("Cafe & Co");
  EXPECT_EQ(asked.rfind("이 PC가 공용 네트워크 'Cafe & Co'에\n연결되어 있습니다.", 0), 0u);
  EXPECT_NE(asked.find("\n\n이 네트워크에서 폰 연결을 받을까요?"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::network_trust
