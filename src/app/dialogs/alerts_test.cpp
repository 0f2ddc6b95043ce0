/*
 * Checks what holds without a window on screen: work the main thread drops gives neither an answer
 * nor a consent, and the permission guide's text depends only on which permissions are missing.
 */
#include "app/dialogs/alerts.hpp"

#include <gtest/gtest.h>

#include "app/dialogs/dialogs.hpp"

namespace quillmere::alerts {
namespace {

// No event loop runs in this program: posted windows are dropped unshown.
TEST(Alert, DroppedWorkIsNoAnswerAndNoConsent) {
  const Alerts alerts;
  bool answered = false;
  auto posted =
      alerts.show_dismissible(alert_request("Quillmere PC", "x", {"확인"}), [&](Answer) { answered = true; });
  // The dropped post held the last reference to the promise, so the promise breaks and get()
  // throws instead of blocking.
  EXPECT_THROW(posted.answer.get(), std::future_error);
  EXPECT_FALSE(answered) << "dropped work has no answer to give";
  bool consented = false;
  dialogs::confirm(alerts, dialogs::direct_confirmation(443), [&] { consented = true; });
  dialogs::confirm(alerts, dialogs::remote_confirmation(false), [&] { consented = true; });
  EXPECT_FALSE(consented);
}

TEST(PermissionGuide, TextNamesWhatIsMissingInAFixedOrder) {
  const std::string head = "폰으로 이 PC를 조작하려면 PC의 시스템 설정에서 권한을 켜 주세요.\n";
  const std::string input = "\n• 손쉬운 사용: 마우스·키보드 입력에 필요합니다.";
  const std::string screen = "\n• 화면 기록: 폰에서 화면 보기에 필요합니다. 켠 뒤에는 Quillmere PC를 다시 실행해 주세요.";
  const std::string tail =
      "\n\n목록에서 Quillmere PC를 찾아 켜면 됩니다. 나중에는 패널 트레이(알림 영역)의 Quillmere 아이콘 → [권한 확인]에서 다시 "
      "볼 수 있습니다.";
  EXPECT_EQ(permission_guide_text({Permission::ScreenRecording}), head + screen + tail);
  // The list is given in reverse, yet the input line still comes before the screen line.
  EXPECT_EQ(permission_guide_text({Permission::ScreenRecording, Permission::Accessibility}),
            head + input + screen + tail);
}

}  // namespace
}  // namespace quillmere::alerts
