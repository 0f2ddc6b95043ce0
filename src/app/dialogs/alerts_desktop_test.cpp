// Alerts on a real X server (Xvfb): answers, closing without a button, dismissal from another
// thread, nesting.

#include <QDialog>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <future>

#include "app/desktop_test_harness.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/alerts.hpp"

namespace quillmere::alerts {
namespace {

using desktop_test::click;
using desktop_test::on_worker;
using desktop_test::when_on_top;

const std::vector<std::string> kGuideButtons = {"손쉬운 사용 열기", "화면 기록 열기", "나중에"};

AlertRequest guide(std::string text) { return alert_request("Quillmere PC 권한 안내", text, kGuideButtons); }

constexpr auto kAnswerBound = std::chrono::seconds(20);
constexpr std::size_t kNoAnswerInTime = 99;

// The program's alerts: one registry for every test, as the application has one.
const Alerts alerts;

// What a `then` was given, and whether it ran on the main thread.
struct Taken {
  std::promise<std::pair<Answer, bool>> got;
  Then then() {
    return [this](Answer answer) { got.set_value({answer, ui::on_main_thread()}); };
  }
  std::pair<Answer, bool> wait() {
    auto taken = got.get_future();
    if (taken.wait_for(kAnswerBound) != std::future_status::ready) {
      ADD_FAILURE() << "then never ran";
      return {kNoAnswerInTime, false};
    }
    return taken.get();
  }
};

// The answer; a failure instead of a hang when it does not come.
Answer answer_of(Dismissible& d) {
  if (d.answer.wait_for(kAnswerBound) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from alert " << d.token;
    return kNoAnswerInTime;
  }
  try {
    return d.answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

TEST(Alert, FromAnotherThreadReturnsTheClickedButton) {
  Answer answer;
  on_worker([&] {
    when_on_top("세 버튼", [](QMessageBox& box) {
      EXPECT_EQ(box.text(), "Quillmere PC 권한 안내");
      click(box, "나중에");
    });
    answer = alerts.alert(guide("세 버튼"));
  });
  EXPECT_EQ(answer, 2u);
}

TEST(Alert, EscapeAndTheCloseButtonGiveNoAnswerAndNoConsent) {
  bool direct = true;
  bool file_write = true;
  on_worker([&] {
    const std::string direct_text = dialogs::direct_confirmation(443).request.text;
    when_on_top(direct_text, [](QMessageBox& box) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(&box, &escape);
    });
    direct = dialogs::confirm_direct(alerts, 443);
    when_on_top(dialogs::file_write_confirmation().request.text, [](QMessageBox& box) { box.close(); });
    file_write = dialogs::confirm_file_write(alerts);
  });
  EXPECT_FALSE(direct);
  EXPECT_FALSE(file_write);
}

TEST(Dismissible, AKoreanThreeButtonAlertDismissedFromAnotherThread) {
  Answer answer = 0;
  bool still_open = true;
  on_worker([&] {
    auto shown = alerts.show_dismissible(guide("다른 스레드에서 닫기"));
    std::promise<void> on_screen;
    when_on_top("다른 스레드에서 닫기", [&](QMessageBox& box) {
      EXPECT_EQ(box.buttons().size(), 3);
      on_screen.set_value();
    });
    on_screen.get_future().wait();
    alerts.dismiss(shown.token);
    answer = answer_of(shown);
    std::promise<bool> open;
    ui::post([&] { open.set_value(desktop_test::top_alert() != nullptr); });
    still_open = open.get_future().get();
    alerts.dismiss(shown.token);  // already closed: nothing happens
  });
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(still_open);
}

TEST(Dismissible, DismissedBeforeTheMainThreadRanItIsNeverShown) {
  Answer answer = 0;
  bool shown_ever = false;
  Taken taken;
  on_worker([&] {
    std::promise<void> busy;
    std::promise<void> release;
    auto release_done = release.get_future();
    ui::post([&] {  // holds the main thread until the alert is posted and dismissed
      busy.set_value();
      release_done.wait();
    });
    busy.get_future().wait();
    auto posted = alerts.show_dismissible(guide("안 보임"), taken.then());
    alerts.dismiss(posted.token);
    release.set_value();
    answer = answer_of(posted);
    std::promise<bool> any;
    ui::post([&] { any.set_value(desktop_test::top_alert() != nullptr); });
    shown_ever = any.get_future().get();
  });
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(shown_ever);
  EXPECT_EQ(taken.wait(), std::pair(Answer(std::nullopt), true)) << "then: no answer, on the main thread";
}

TEST(Dismissible, ACoveredAlertClosesWhenTheOneAboveItCloses) {
  Answer first_answer = 0;
  Answer second_answer;
  Taken taken;
  on_worker([&] {
    auto first = alerts.show_dismissible(guide("아래"));
    auto second = alerts.show_dismissible(guide("위"), taken.then());
    std::promise<void> both;
    when_on_top("위", [&](QMessageBox&) { both.set_value(); });
    both.get_future().wait();
    alerts.dismiss(first.token);
    // The first stays open under the second until the second is answered.
    std::promise<bool> first_waits;
    ui::post([&] { first_waits.set_value(first.answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready); });
    EXPECT_TRUE(first_waits.get_future().get());
    when_on_top("위", [](QMessageBox& box) { click(box, "화면 기록 열기"); });
    second_answer = answer_of(second);
    first_answer = answer_of(first);
  });
  EXPECT_EQ(second_answer, 1u);
  EXPECT_EQ(first_answer, std::nullopt);
  EXPECT_EQ(taken.wait(), std::pair(Answer(1u), true)) << "then: the clicked button, on the main thread";
}

TEST(Alert, OnTheMainThreadNestsAboveAnOpenAlert) {
  Answer outer;
  Answer inner;
  on_worker([&] {
    when_on_top("바깥", [&](QMessageBox&) {
      // Main thread, inside the outer alert's modal loop.
      when_on_top("안쪽", [](QMessageBox& box) { click(box, "취소"); });
      inner = alerts.alert(alert_request("Quillmere PC", "안쪽", {"삭제", "취소"}));
      when_on_top("바깥", [](QMessageBox& box) { click(box, "삭제"); });
    });
    outer = alerts.alert(alert_request("Quillmere PC", "바깥", {"삭제", "취소"}));
  });
  EXPECT_EQ(inner, 1u);
  EXPECT_EQ(outer, 0u);
}

TEST(Alert, WithoutButtonsTheDefaultButtonAnswersZero) {
  Answer answer;
  on_worker([&] {
    when_on_top("버튼 없음", [](QMessageBox& box) {
      ASSERT_EQ(box.buttons().size(), 1);
      box.buttons().front()->click();
    });
    answer = alerts.alert(alert_request("Quillmere PC", "버튼 없음", {}));
  });
  EXPECT_EQ(answer, 0u);
}

TEST(PermissionGuide, OnAnX11DesktopNothingIsMissing) {
  std::string title;
  std::vector<Permission> missing{Permission::Accessibility};
  on_worker([&] {
    missing = missing_permissions();
    alerts.permission_guide(true);  // shows nothing: an alert would keep this thread waiting
    when_on_top("필요한 권한이 모두 켜져 있습니다.\n폰에서 마우스·키보드와 화면 보기를 쓸 수 있습니다.",
                [&](QMessageBox& box) {
                  title = box.text().toStdString();
                  click(box, "확인");
                });
    alerts.permission_guide(false);
  });
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(title, "Quillmere PC 권한");
}

TEST(PickFolder, CancelledGivesNone) {
  std::optional<std::string> chosen = "unset";
  on_worker([&] {
    std::thread canceller([] {
      for (int i = 0; i < 400; ++i) {
        std::promise<bool> done;
        ui::post([&] {
          auto* panel = qobject_cast<QDialog*>(QApplication::activeModalWidget());
          const bool shown = panel != nullptr && panel->isVisible();
          if (shown) panel->reject();
          done.set_value(shown);
        });
        if (done.get_future().get()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    chosen = pick_folder("휴대폰이 둘러볼 폴더 고르기");
    canceller.join();
  });
  EXPECT_EQ(chosen, std::nullopt);
}

}  // namespace
}  // namespace quillmere::alerts

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
