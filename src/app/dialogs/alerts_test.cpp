#include "app/dialogs/alerts.hpp"

#include <gtest/gtest.h>

#include "app/dialogs/dialogs.hpp"

namespace quillmere::alerts {
namespace {

TEST(OpenAlerts, TokensCountFromOne) {
  OpenAlerts w;
  EXPECT_EQ(w.new_token(), 1u);
  EXPECT_EQ(w.new_token(), 2u);
}

TEST(OpenAlerts, APendingAlertDismissedIsSkipped) {
  OpenAlerts w;
  const Token t = w.new_token();
  w.add_pending(t);
  EXPECT_TRUE(w.cancel_if_pending(t));
  EXPECT_EQ(w.next_for(t), Next::Skip);
  EXPECT_FALSE(w.cancel_if_pending(t));  // gone from pending
}

TEST(OpenAlerts, NothingIsShownWhileAnAbortIsUnderWay) {
  OpenAlerts w;
  const Token top = w.new_token();
  const Token later = w.new_token();
  w.push_shown(top);
  w.add_pending(later);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Abort);
  w.set_aborting(top);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Nothing);  // dismissed twice: its abort is under way
  EXPECT_EQ(w.next_for(later), Next::Wait);
  EXPECT_EQ(w.closed(top), std::nullopt);
  EXPECT_EQ(w.next_for(later), Next::Show);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Nothing);  // already closed
}

TEST(OpenAlerts, ACoveredAlertIsAbortedWhenItIsOnTopAgain) {
  OpenAlerts w;
  const Token a = w.new_token();
  const Token b = w.new_token();
  const Token c = w.new_token();
  w.push_shown(a);
  w.push_shown(b);
  w.push_shown(c);
  EXPECT_EQ(w.dismiss_shown(a), DismissStep::Cover);
  EXPECT_EQ(w.closed(c), std::nullopt);  // b is on top now, and was not dismissed
  EXPECT_EQ(w.closed(b), a);
  // On top while another alert's abort runs: covered as well.
  OpenAlerts v;
  const Token x = v.new_token();
  const Token y = v.new_token();
  v.push_shown(x);
  v.push_shown(y);
  v.set_aborting(y);
  v.closed(y);
  v.push_shown(y);
  v.set_aborting(x);
  EXPECT_EQ(v.dismiss_shown(y), DismissStep::Cover);
}

// No event loop runs in this program: posted alerts are dropped unshown.
TEST(Alert, DroppedWorkIsNoAnswerAndNoConsent) {
  const Alerts alerts;
  EXPECT_EQ(alerts.alert(alert_request("Quillmere PC", "x", {"아니오", "허용"})), std::nullopt);
  EXPECT_FALSE(dialogs::confirm_direct(alerts, 443));
  EXPECT_FALSE(dialogs::confirm_remote(alerts, false));
  bool answered = false;
  auto posted =
      alerts.show_dismissible(alert_request("Quillmere PC", "x", {"확인"}), [&](Answer) { answered = true; });
  EXPECT_THROW(posted.answer.get(), std::future_error);
  EXPECT_FALSE(answered) << "dropped work has no answer to give";
}

TEST(PermissionGuide, TextNamesWhatIsMissingInAFixedOrder) {
  const std::string head = "폰으로 이 PC를 조작하려면 PC의 시스템 설정에서 권한을 켜 주세요.\n";
  const std::string input = "\n• 손쉬운 사용: 마우스·키보드 입력에 필요합니다.";
  const std::string screen = "\n• 화면 기록: 폰에서 화면 보기에 필요합니다. 켠 뒤에는 Quillmere PC를 다시 실행해 주세요.";
  const std::string tail =
      "\n\n목록에서 Quillmere PC를 찾아 켜면 됩니다. 나중에는 패널 트레이(알림 영역)의 Quillmere 아이콘 → [권한 확인]에서 다시 "
      "볼 수 있습니다.";
  EXPECT_EQ(permission_guide_text({Permission::ScreenRecording}), head + screen + tail);
  EXPECT_EQ(permission_guide_text({Permission::ScreenRecording, Permission::Accessibility}),
            head + input + screen + tail);
}

}  // namespace
}  // namespace quillmere::alerts
