/*
 * Pins the exact wording and the visibility rules of the restart sign-in row and its help. One
 * test walks a table of all three states, the other crosses those states with the remote-access
 * switch.
 */
#include "app/restart_signin.hpp"

#include <gtest/gtest.h>

namespace quillmere::restart_signin {
namespace {

// A second copy of the wording, because the original sits in an unnamed namespace and cannot be
// reached from here. A change of text has to be made in both places.
constexpr const char* kLead =
    "이 PC는 다시 켜진 뒤 누군가 로그인하기 전까지\n밖에서 접속할 수 없습니다.\n\n"
    "PC의 \"다시 시작 뒤 자동 로그인\"을 켜면\n다시 켜져도 Quillmere PC가 저절로 시작됩니다.";

TEST(RestartSignin, HelpTextPerStateAndThisDesktopsFixedAnswer) {
  struct Case {
    RestartSignIn state;
    const char* name;
    // Left as nullopt where no help may exist, which differs from an empty text.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {RestartSignIn::NotOff, "NotOff", std::nullopt},
      {RestartSignIn::OffByUser, "OffByUser",
       std::string(kLead) + "\n지금은 꺼져 있습니다.\n\nPC 설정 > 계정 > 로그인 옵션 > 추가 설정\n\n" +
           "PC 설정의 로그인 옵션을 열까요?"},
      {RestartSignIn::OffByPolicy, "OffByPolicy",
       std::string(kLead) + "\n이 PC에서는 정책으로 막혀 있어 여기서 바꿀 수 없습니다.\n\n" +
           "정전처럼 PC가 스스로 다시 시작한 것이 아니면\n그래도 로그인이 필요합니다."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(c.state), c.name);
    EXPECT_EQ(help_text(c.state), c.text) << c.name;
  }
  EXPECT_EQ(state(), RestartSignIn::NotOff);
}

TEST(RestartSignin, TheRowShowsOnlyWhileOutsideAccessIsOnAndSignInIsOff) {
  for (const auto s : {RestartSignIn::NotOff, RestartSignIn::OffByUser, RestartSignIn::OffByPolicy}) {
    EXPECT_EQ(row_text(s, false), std::nullopt) << name(s);
    // With access allowed, both off states must give a row and NotOff none.
    EXPECT_EQ(row_text(s, true).has_value(), s != RestartSignIn::NotOff) << name(s);
  }
  EXPECT_EQ(row_text(RestartSignIn::OffByPolicy, true), "다시 켜진 뒤에는 로그인해야 접속됩니다...");
  EXPECT_EQ(row_help(RestartSignIn::NotOff), std::nullopt);
  // The one state where row_help and help_text disagree: help_text returns a text for OffByUser,
  // as the table above checks.
  EXPECT_EQ(row_help(RestartSignIn::OffByUser), std::nullopt);
  EXPECT_EQ(row_help(RestartSignIn::OffByPolicy), help_text(RestartSignIn::OffByPolicy));
}

}  // namespace
}  // namespace quillmere::restart_signin
