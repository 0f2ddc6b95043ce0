/*
 * Checks when advice leads to a notice, which form and text it takes, and the exact keys and
 * names. The keys are compared as literals because a changed key would no longer match a value
 * recorded earlier, and the notice would show again.
 */
#include "app/firewall.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillmere::firewall {
namespace {

TEST(Firewall, NoticeOnlyForAnAdviceNotYetRecorded) {
  struct Case {
    bool startup;
    std::optional<Advice> advice;
    const char* recorded;
    std::optional<Form> form;
  };
  // The first two rows have no advice, the next three have their own key recorded, and the last
  // three have another key or none recorded, where `startup` alone decides the form.
  const std::vector<Case> cases = {
      {true, std::nullopt, "", std::nullopt},
      {false, std::nullopt, "rule", std::nullopt},
      {false, Advice::AddRule, "rule", std::nullopt},
      {true, Advice::CompanyNetwork, "domain", std::nullopt},
      {false, Advice::NarrowRule, "narrow", std::nullopt},
      {false, Advice::AddRule, "domain", Form::Notification},
      {true, Advice::AddRule, "", Form::Window},
      {true, Advice::NarrowRule, "rule", Form::Window},
  };
  for (const Case& c : cases) {
    const auto notice = firewall_notice(c.startup, c.advice, c.recorded);
    EXPECT_EQ(notice.has_value(), c.form.has_value()) << describe(c.advice) << " / " << c.recorded;
    // EXPECT_EQ does not stop the test, so both optionals are checked before they are
    // dereferenced.
    if (notice && c.form) {
      EXPECT_EQ(notice->form, *c.form);
    }
  }
  // The window carries the long text, the notification the one-line one.
  EXPECT_EQ(firewall_notice(false, Advice::CompanyNetwork, "")->text,
            "회사(도메인) 네트워크에 연결되어 있어 폰의 연결을 받을 수 없습니다.");
  // Same advice and record as above; only `startup` differs, which selects the long text.
  EXPECT_EQ(firewall_notice(true, Advice::CompanyNetwork, "")->text,
            "회사(도메인) 네트워크에서는 폰의 연결을 받을 수 없습니다.\n\n집 같은 개인 네트워크에서 써 주세요.\n회사 "
            "PC라면 관리자에게 문의해 주세요.");
  EXPECT_EQ(firewall_notice(false, Advice::AddRule, "")->text,
            "이 PC의 방화벽이 폰의 연결을 막고 있습니다. 트레이 메뉴의 \"방화벽에 연결 허용 추가\"를 눌러 주세요.");
}

TEST(Firewall, KeysAndNames) {
  EXPECT_EQ(notice_key(std::nullopt), "");
  EXPECT_EQ(notice_key(Advice::CompanyNetwork), "domain");
  EXPECT_EQ(notice_key(Advice::AddRule), "rule");
  EXPECT_EQ(notice_key(Advice::NarrowRule), "narrow");
  EXPECT_EQ(describe(std::optional<Advice>(Advice::AddRule)), "Some(AddRule)");
  EXPECT_EQ(describe(RdpPort::Closed), "Closed");
}

}  // namespace
}  // namespace quillmere::firewall
