// Alerts on a real X server (Xvfb): answers, closing without a button, dismissal from another
// thread, several open at once and each modal to itself only, the focus on a question's safe
// button, the folder chooser, and the quit's closing of everything.

#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/desktop_test_harness.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/alerts.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::alerts {
namespace {

using desktop_test::click;
using desktop_test::on_worker;
using desktop_test::when_shown;
using namespace std::chrono_literals;

// The order counts, since an answer is an index into this list: \"손쉬운 사용 열기\" is 0, \"화면 기록 열기\" 1
// and \"나중에\" 2.
const std::vector<std::string> kGuideButtons = {"손쉬운 사용 열기", "화면 기록 열기", "나중에"};

// The text is what on_shown finds an alert by, so alerts open at the same time need different
// ones.
AlertRequest guide(std::string text) { return alert_request("Quillmere PC 권한 안내", text, kGuideButtons); }

constexpr auto kAnswerBound = std::chrono::seconds(20);
// Stands for a timeout. No alert here has that many buttons, so it equals neither a real index nor
// the empty answer that several tests expect.
constexpr std::size_t kNoAnswerInTime = 99;

// The program's alerts: one registry for every test, as the application has one.
const Alerts alerts;

// What a `then` was given, and whether it ran on the main thread.
struct Taken {
  // Good for one answer and one wait: a promise takes one value and gives out one future. The
  // callback keeps `this`, so the Taken has to outlive the alert.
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
  // The bounded wait comes first because get() alone would block for as long as the alert stays
  // open.
  if (d.answer.wait_for(kAnswerBound) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from alert " << d.token;
    return kNoAnswerInTime;
  }
  try {
    return d.answer.get();
  } catch (const std::future_error&) {
    // The main thread dropped the work, which counts as no answer.
    return std::nullopt;
  }
}

// Runs `act` on the main thread with the alert of this text once shown, and waits for it.
void on_shown(const std::string& text, const std::function<void(QMessageBox&)>& act) {
  // `act` has finished when this returns, so it may write to the caller's locals by reference. An
  // ASSERT in here or inside `act` leaves only that function; the test body goes on.
  std::promise<void> done;
  when_shown(text, [&](QMessageBox& box) {
    act(box);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kAnswerBound), std::future_status::ready) << text;
}

void press(QWidget& target, Qt::Key key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  // sendEvent delivers straight to the target and returns once it is handled, so the key does not
  // depend on which window the X server has made active.
  QCoreApplication::sendEvent(&target, &down);
}

// Looks at the whole screen, not at one test's alerts: a test that left an alert open would make
// this false for the tests after it.
bool none_shown() { return desktop_test::alert_texts().empty(); }

// Runs `check` on the calling thread every 5 ms until it holds, for 20 seconds at most. Used where
// there is no future to wait on.
bool eventually(const std::function<bool()>& check) {
  for (auto until = std::chrono::steady_clock::now() + kAnswerBound; std::chrono::steady_clock::now() < until;) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Alert, ReturnsTheClickedButtonAndIsModalToItselfOnly) {
  Answer answer;
  Taken taken;
  // The worker fills `answer` by reference. on_worker joins it before returning, so the checks
  // after it read the final value without a lock.
  on_worker([&] {
    auto shown = alerts.show_dismissible(guide("세 버튼"), taken.then());
    on_shown("세 버튼", [](QMessageBox& box) {
      EXPECT_EQ(box.text(), "Quillmere PC 권한 안내");
      EXPECT_EQ(box.windowModality(), Qt::NonModal);
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the alert blocks the other windows";
      click(box, "나중에");
    });
    answer = answer_of(shown);
  });
  EXPECT_EQ(answer, 2u);
  // `then` runs in the same main-thread callback that completes the future, and the event loop
  // quits through a later post, so it has run by now.
  EXPECT_EQ(taken.wait(), std::pair(Answer(2u), true)) << "then: the clicked button, on the main thread";
}

TEST(Alert, EscapeAndTheCloseButtonGiveNoAnswerAndNoConsent) {
  const auto direct = dialogs::direct_confirmation(443);
  const auto file_write = dialogs::file_write_confirmation();
  // Atomic because the worker polls it while the consent callback may run on another thread.
  std::atomic<int> consents = 0;
  on_worker([&] {
    auto escaped = alerts.show_dismissible(direct.request);
    on_shown(direct.request.text, [](QMessageBox& box) { press(box, Qt::Key_Escape); });
    EXPECT_EQ(answer_of(escaped), std::nullopt);
    dialogs::confirm(alerts, file_write, [&] { ++consents; });
    on_shown(file_write.request.text, [](QMessageBox& box) { box.close(); });
    // confirm hands back no token or future here, so the test waits for the screen to be empty.
    // The next question has the same text, and on_shown could otherwise pick the one just closed.
    EXPECT_TRUE(eventually(none_shown));
    dialogs::confirm(alerts, file_write, [&] { ++consents; });
    on_shown(file_write.request.text, [](QMessageBox& box) { click(box, "허용"); });
    // Two file write questions were asked, one closed and one allowed, so the count must stop at
    // 1.
    EXPECT_TRUE(eventually([&] { return consents == 1; }));
  });
  EXPECT_EQ(consents, 1) << "only the yes button consents";
}

TEST(Alert, AQuestionThatRemovesHasTheFocusOnItsSafeButtonSoEnterKeeps) {
  struct Case {
    dialogs::Confirmation question;
    std::string safe;
  };
  const Case cases[] = {
      {dialogs::delete_confirmation("거실 폰"), "취소"},
      {dialogs::remove_browse_folder_confirmation("/home/me/사진"), "취소"},
      {dialogs::direct_confirmation(443), "아니오"},
  };
  on_worker([&] {
    for (const auto& c : cases) {
      auto shown = alerts.show_dismissible(c.question.request);
      on_shown(c.question.request.text, [&](QMessageBox& box) {
        ASSERT_NE(box.defaultButton(), nullptr);
        EXPECT_EQ(box.defaultButton()->text().toStdString(), c.safe);
        // focusWidget is the child holding the focus within its own window, whether or not that
        // window is active, so this works without a window manager.
        ASSERT_NE(box.focusWidget(), nullptr);
        EXPECT_EQ(box.focusWidget(), box.defaultButton()) << c.safe << " has no focus";
        press(*box.focusWidget(), Qt::Key_Return);
      });
      const Answer answer = answer_of(shown);
      // Checked apart from is_yes so that a key press that did nothing cannot pass for a no.
      EXPECT_NE(answer, std::nullopt) << "Enter pressed no button";
      EXPECT_FALSE(dialogs::is_yes(c.question, answer)) << c.safe;
    }
  });
}

TEST(Dismissible, AKoreanThreeButtonAlertDismissedFromAnotherThread) {
  // Both start at values the test does not expect, so a step that never ran shows up as a failure.
  // The tests below set their results up the same way.
  Answer answer = 0;
  bool still_open = true;
  on_worker([&] {
    auto shown = alerts.show_dismissible(guide("다른 스레드에서 닫기"));
    on_shown("다른 스레드에서 닫기", [&](QMessageBox& box) { EXPECT_EQ(box.buttons().size(), 3); });
    // on_shown has seen the window, so the token is past pending and dismiss takes its second way:
    // a post that looks up the window and closes it.
    alerts.dismiss(shown.token);
    answer = answer_of(shown);
    still_open = !none_shown();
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
    // From here the main thread sits in the post above, so the alert's own post cannot run before
    // the dismiss. This makes dismiss find the token still pending.
    busy.get_future().wait();
    auto posted = alerts.show_dismissible(guide("안 보임"), taken.then());
    alerts.dismiss(posted.token);
    // Lets the main thread go on to the alert's post, which finds its token gone and answers none.
    // Without this the loop would never move again.
    release.set_value();
    answer = answer_of(posted);
    shown_ever = !none_shown();
  });
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(shown_ever);
  EXPECT_EQ(taken.wait(), std::pair(Answer(std::nullopt), true)) << "then: no answer, on the main thread";
}

TEST(Dismissible, OpenAlertsCloseAndAnswerEachForItselfInAnyOrder) {
  Answer lowest = 0;
  Answer middle;
  Answer newest;
  on_worker([&] {
    auto first = alerts.show_dismissible(guide("아래"));
    auto second = alerts.show_dismissible(guide("가운데"));
    auto third = alerts.show_dismissible(guide("위"));
    // Windows show in the order they were asked for, so once the third is up the other two are as
    // well.
    on_shown("위", [](QMessageBox&) {});
    alerts.dismiss(first.token);  // under two others: it closes at once all the same
    lowest = answer_of(first);
    // alert_texts sorts by bytes, which puts \"가운데\" before \"위\" whatever the order on screen.
    EXPECT_EQ(desktop_test::alert_texts(), (std::vector<std::string>{"가운데", "위"}));
    on_shown("가운데", [](QMessageBox& box) { click(box, "화면 기록 열기"); });
    middle = answer_of(second);
    on_shown("위", [](QMessageBox& box) { click(box, "손쉬운 사용 열기"); });
    newest = answer_of(third);
  });
  EXPECT_EQ(lowest, std::nullopt);
  EXPECT_EQ(middle, 1u);
  EXPECT_EQ(newest, 0u);
}

TEST(Alert, WithoutButtonsTheDefaultButtonAnswersZero) {
  Answer answer;
  on_worker([&] {
    auto shown = alerts.show_dismissible(alert_request("Quillmere PC", "버튼 없음", {}));
    on_shown("버튼 없음", [](QMessageBox& box) {
      // QMessageBox adds an OK button of its own when it is shown with none, and that single
      // button has index 0.
      ASSERT_EQ(box.buttons().size(), 1);
      box.buttons().front()->click();
    });
    answer = answer_of(shown);
  });
  EXPECT_EQ(answer, 0u);
}

TEST(PermissionGuide, OnAnX11DesktopNothingIsMissing) {
  std::string title;
  // Starts with an entry so that an empty list afterwards can only come from the call.
  std::vector<Permission> missing{Permission::Accessibility};
  on_worker([&] {
    // Called from the worker, so on_main_sync goes through its post here and not its direct call.
    missing = missing_permissions();
    alerts.permission_guide(true);
    // The look at the screen is itself posted after the call, so an alert asked for by mistake
    // would already be showing.
    EXPECT_TRUE(none_shown()) << "quiet, with nothing missing: nothing to show";
    alerts.permission_guide(false);
    on_shown("필요한 권한이 모두 켜져 있습니다.\n폰에서 마우스·키보드와 화면 보기를 쓸 수 있습니다.",
             [&](QMessageBox& box) {
               title = box.text().toStdString();
               click(box, "확인");
             });
  });
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(title, "Quillmere PC 권한");
}

// Main thread: the folder chooser on screen, if any.
QFileDialog* shown_chooser() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* panel = qobject_cast<QFileDialog*>(widget);
    // The visibility check matters because topLevelWidgets also lists hidden dialogs, such as a
    // chooser that was closed but not deleted yet.
    if (panel != nullptr && panel->isVisible()) return panel;
  }
  return nullptr;
}

// Acts on the folder chooser once it is shown, again and again until `act` says it is done.
void on_chooser_until(const std::function<bool(QFileDialog&)>& act) {
  std::promise<void> done;
  std::function<void()> look;
  look = [&] {
    if (QFileDialog* panel = shown_chooser(); panel && act(*panel)) {
      done.set_value();
      // Returns without touching anything more: the waiting thread may now leave the function, and
      // `look` and `act` go with it.
      return;
    }
    QTimer::singleShot(5, look);
  };
  ui::post(look);
  ASSERT_EQ(done.get_future().wait_for(kAnswerBound), std::future_status::ready) << "no folder chooser";
}

// Acts on the folder chooser once it is shown.
void on_chooser(const std::function<void(QFileDialog&)>& act) {
  // Always returns true, so `act` runs exactly once, on the first chooser seen.
  on_chooser_until([&](QFileDialog& panel) {
    act(panel);
    return true;
  });
}

TEST(PickFolder, TheChosenFolderOrNoneWhenCancelled) {
  test::TempDir dir("pick-folder");
  std::promise<std::optional<std::string>> cancelled;
  std::promise<std::optional<std::string>> chosen;
  on_worker([&] {
    (void)alerts.pick_folder("휴대폰이 둘러볼 폴더 고르기", [&](std::optional<std::string> f) { cancelled.set_value(f); });
    // The reject hides the first chooser before on_chooser returns, so the second search below
    // cannot find it again.
    on_chooser([](QFileDialog& panel) {
      EXPECT_EQ(panel.windowModality(), Qt::NonModal);
      panel.reject();
    });
    (void)alerts.pick_folder("휴대폰이 둘러볼 폴더 고르기", [&](std::optional<std::string> f) { chosen.set_value(f); });
    const QString folder = QString::fromStdString(dir.path().string());
    on_chooser_until([&](QFileDialog& panel) {
      // The folder's path typed in the chooser's name field, as a user may; the list of the
      // folder around it fills in the background and need not have it yet.
      auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
      if (name == nullptr) return false;
      name->setText(folder);
      // Accepts only when the chooser itself resolves the typed text to exactly this folder; until
      // then the text is set again on the next try.
      if (panel.selectedFiles() != QStringList{folder}) return false;
      // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the cast
      // changes only the access and QFileDialog's own version still runs.
      static_cast<QDialog&>(panel).accept();  // as the chooser's own button does
      return true;
    });
  });
  EXPECT_EQ(cancelled.get_future().get(), std::nullopt);
  EXPECT_EQ(chosen.get_future().get(), dir.path().string());
}

TEST(CloseAll, ClosesEveryWindowWithoutAnAnswerAndShowsNoneAfter) {
  const Alerts quitting;  // its own registry: the closing is for good
  Answer question = 0;
  Answer later = 0;
  std::promise<std::optional<std::string>> folder;
  bool left = true;
  on_worker([&] {
    auto shown = quitting.show_dismissible(dialogs::delete_confirmation("거실 폰").request);
    (void)quitting.pick_folder("휴대폰이 둘러볼 폴더 고르기", [&](std::optional<std::string> f) { folder.set_value(f); });
    // The chooser was asked for second, so once it shows the question is open too, and close_all
    // meets two open windows and not pending ones.
    on_chooser([](QFileDialog&) {});
    std::promise<void> closed;
    // close_all belongs on the main thread, hence the post. The wait makes sure that the next
    // alert is asked for after the closing.
    ui::post([&] {
      quitting.close_all();
      closed.set_value();
    });
    closed.get_future().wait();
    question = answer_of(shown);
    // This token is added to pending as usual, but reach sees the closed flag and answers none
    // without opening a window.
    auto after = quitting.show_dismissible(guide("닫은 뒤"));
    later = answer_of(after);
    std::promise<bool> any;
    // Widgets may be looked at only on the main thread, and one post checks for choosers and
    // alerts at the same moment.
    ui::post([&] { any.set_value(shown_chooser() != nullptr || !desktop_test::shown_alerts().empty()); });
    left = any.get_future().get();
  });
  EXPECT_EQ(question, std::nullopt) << "a question closed by the quit is a no";
  EXPECT_EQ(folder.get_future().get(), std::nullopt);
  EXPECT_EQ(later, std::nullopt);
  EXPECT_FALSE(left) << "a window stayed open, or one showed after the quit";
}

}  // namespace
}  // namespace quillmere::alerts

// The tests run on the main thread with the toolkit set up but no event loop; posts are served
// only while a test is inside on_worker.
int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
