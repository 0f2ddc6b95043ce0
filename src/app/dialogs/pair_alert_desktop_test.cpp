// The pairing alerts on a real X server, driven as a session drives them: the code alert, its
// cancellation, the confirmation answered, declined, escaped or closed by a disconnection, the
// QR window with its buttons, expiry and replacement, the QR confirmation, and the number
// pairing's help, which lasts as long as the number window.

#include <QKeyEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop_test_harness.hpp"
#include "app/dialogs/pair_alert.hpp"
#include "support/qr_reader.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::pair_alert {
namespace {

using namespace std::chrono_literals;
using desktop_test::click;
using desktop_test::on_worker;
using desktop_test::when_shown;

// Only a failing wait lasts this long, since the polls below return as soon as their condition
// holds. It is shorter than the 120 s most windows here are opened for, so a window that an event
// should close cannot pass by expiring instead.
constexpr auto kBound = 20s;  // a fault fails the test instead of hanging it

// The notifications posted, and the QR window's actions, in order.
struct Record {
  // Lines are added by callbacks while the test's worker polls for them, so both methods take the
  // lock; get() returns a copy, which stays as it is during a comparison.
  std::mutex lock;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard hold(lock);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard hold(lock);
    return lines;
  }
};

// Polls on the calling thread and blocks it, so the tests call this inside on_worker and leave the
// main thread free to run the alerts. The predicate is not tried again once the time is up.
template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The answer a session would read; none when it did not come in time.
std::optional<bool> answer_of(rt::oneshot::Receiver<bool>& answer) {
  // A value can be received once, so it is kept here across the polls. A channel closed without a
  // value counts as a refusal; with any other error the answer is still to come and the poll goes
  // on.
  std::optional<bool> got;
  eventually([&] {
    auto r = answer.try_recv();
    if (r.ok()) got = *r;
    else if (r.error() == rt::oneshot::TryRecvError::Closed) got = false;
    return got.has_value();
  });
  return got;
}

// Whether the answer is there already, without waiting.
bool answered_at_once(rt::oneshot::Receiver<bool>& answer, bool expected) {
  // A closed channel fails here, unlike in answer_of: the refusal has to be there as a value.
  // Without a wait, an answer that still depends on a question to the user fails too.
  auto r = answer.try_recv();
  return r.ok() && *r == expected;
}

// Whether an alert with this text is on screen.
bool shown(const std::string& text) {
  // The whole text is compared, which tells two QR windows apart by their minutes: one opened for
  // 120 s says 2, one opened for 1 s says 1.
  const auto texts = desktop_test::alert_texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool gone(const std::string& text) {
  return eventually([&] { return !shown(text); });
}

bool none_shown() { return desktop_test::alert_texts().empty(); }

// Acts on the alert with this text once it is shown and waits until that was done.
void on_top(const std::string& text, const std::function<void(QMessageBox&)>& act) {
  // The promise is set after the act, so the checks inside the act are done when this returns. An
  // empty act makes it a plain wait until the alert is on screen. A timeout is a fatal assertion,
  // which leaves only this function; the calling test goes on.
  std::promise<void> done;
  when_shown(text, [&](QMessageBox& box) {
    act(box);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready) << text;
}

// The alerts are looked up by texts built with the same functions the dialogs use, so these tests
// do not repeat the wording. Each test gets its own pairing object and empty records.
class PairAlertTest : public ::testing::Test {
 protected:
  std::shared_ptr<AlertPairingUi> pairing =
      AlertPairingUi::create(alerts::Alerts(), [this](std::string_view title, std::string_view text) {
        toasts.add(std::string(title) + ": " + std::string(text));
      });
  Record toasts;
  Record actions;
  const std::string code = code_text("갤럭시", "1234567890");
  const std::string question = confirm_text("갤럭시");
  const std::vector<dialogs::Ipv4> addresses{{192, 168, 1, 20}, {10, 0, 0, 5}};

  // The name goes into the link and the recorded lines but not into the window's text, so windows
  // of equal validity look the same to on_top. The actions copy the name because they run after
  // this has returned.
  void open_qr(std::string name, std::chrono::seconds validity = 120s) {
    const auto matrix = qr_image::qr_matrix("quillmere://pair?" + name);
    ASSERT_TRUE(matrix);
    pairing->show_qr(
        *matrix, validity, "집 PC", addresses, [this, name] { actions.add("closed " + name); },
        [this, name] { actions.add("wifi " + name); });
  }
  // Has to be given the validity that open_qr got, or the minutes differ and the window is not
  // found.
  std::string qr_window(std::chrono::seconds validity = 120s) { return qr_text(validity, "집 PC", addresses); }
};

TEST_F(PairAlertTest, CancellingTheCodeRefusesTheRightDigitsWithoutAQuestion) {
  // Both ways of cancelling must have the same effect: the confirmation that follows is refused
  // without asking, although the phone has sent the right digits.
  const std::pair<const char*, std::function<void(QMessageBox&)>> cancels[] = {
      {"취소", [](QMessageBox& box) { click(box, "취소"); }},
      {"Escape",
       [](QMessageBox& box) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(&box, &escape);
       }},
  };
  on_worker([&] {
    for (const auto& [how, cancel] : cancels) {
      pairing->show_code("갤럭시", "1234567890");
      on_top(code, [&](QMessageBox& box) {
        EXPECT_EQ(box.text(), "Quillmere PC 짝 맺기");
        EXPECT_NE(box.informativeText().indexOf("12345 67890"), -1);
        cancel(box);
      });
      // The cancellation is taken on the main thread as the alert closes, so the worker waits for
      // it. Asking for the confirmation earlier could find the code alert still tracked and put
      // the question after all.
      EXPECT_TRUE(eventually([&] { return !pairing->pairing_in_progress(); })) << how;
      auto answer = pairing->confirm("갤럭시");
      EXPECT_TRUE(answered_at_once(answer, false)) << how;
      // Nothing signals that a question was not asked, so a wrong one gets 100 ms to appear before
      // the screen is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(none_shown()) << how << ": no question was shown";
      pairing->close_code(false);
    }
  });
  EXPECT_TRUE(toasts.get().empty());
}

TEST_F(PairAlertTest, AcceptedAndSavedIsAnnouncedAndClosesAnOpenQrWindow) {
  on_worker([&] {
    open_qr("a");
    on_top(qr_window(), [](QMessageBox&) {});
    pairing->show_code("갤럭시", "1234567890");
    EXPECT_TRUE(pairing->pairing_in_progress());
    on_top(code, [](QMessageBox&) {});
    auto answer = pairing->confirm("갤럭시");
    on_top(question, [](QMessageBox& box) {
      ASSERT_EQ(box.buttons().size(), 2);
      // The default button is the refusal, so a stray Enter does not let a phone in.
      EXPECT_EQ(box.defaultButton()->text(), "거절");
      click(box, "연결 허용");
    });
    EXPECT_EQ(answer_of(answer), true);
    pairing->close_code(true);
    EXPECT_TRUE(eventually(none_shown)) << "the code and QR windows are closed";
    EXPECT_FALSE(pairing->pairing_in_progress());
    // close_code ran the closer, and so does the window's answer once the window has closed.
    EXPECT_TRUE(eventually([&] { return actions.get().size() == 2; }));
  });
  EXPECT_EQ(toasts.get(), std::vector<std::string>{"Quillmere PC: 새 폰이 연결되었습니다."});
  EXPECT_EQ(actions.get(), (std::vector<std::string>{"closed a", "closed a"}));
}

// The notification takes both a yes and close_code(true). Here the user agrees but the attempt
// ends as not completed, so nothing may be posted.
TEST_F(PairAlertTest, AnAcceptedPhoneThatWasNotSavedIsNotAnnounced) {
  on_worker([&] {
    pairing->show_code("갤럭시", "1234567890");
    auto answer = pairing->confirm("갤럭시");
    on_top(question, [](QMessageBox& box) { click(box, "연결 허용"); });
    EXPECT_EQ(answer_of(answer), true);
    pairing->close_code(false);
  });
  EXPECT_TRUE(toasts.get().empty());
}

TEST_F(PairAlertTest, DeclinedEscapedOrDisconnectedIsARefusal) {
  struct Case {
    const char* how;
    std::function<void(QMessageBox&)> act;  // none: the phone disconnects instead
  };
  const Case cases[] = {
      {"거절", [](QMessageBox& box) { click(box, "거절"); }},
      {"Escape",
       [](QMessageBox& box) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(&box, &escape);
       }},
      {"window closed", [](QMessageBox& box) { box.close(); }},
      {"disconnected", nullptr},
  };
  on_worker([&] {
    // The cases share one pairing object, so each one also shows that the refusal before it left
    // no alert and no tracked attempt behind.
    for (const auto& c : cases) {
      pairing->show_code("갤럭시", "1234567890");
      auto answer = pairing->confirm("갤럭시");
      if (c.act) {
        on_top(question, c.act);
        EXPECT_EQ(answer_of(answer), false) << c.how;
        pairing->close_code(false);
      } else {
        // Nobody answers in this case. The question has to be on screen first, so that it is
        // close_code that takes it away and turns the waiting answer into a no.
        on_top(question, [](QMessageBox&) {});
        pairing->close_code(false);  // the session ended the attempt
        EXPECT_TRUE(gone(question)) << c.how;
        EXPECT_EQ(answer_of(answer), false) << c.how;
      }
      EXPECT_TRUE(gone(question)) << c.how;
      EXPECT_FALSE(pairing->pairing_in_progress()) << c.how;
    }
  });
  EXPECT_TRUE(toasts.get().empty());
}

TEST_F(PairAlertTest, TheQrWindowsButtonsExpiryAndReplacement) {
  on_worker([&] {
    open_qr("wifi");
    on_top(qr_window(), [](QMessageBox& box) {
      EXPECT_EQ(box.text(), "Quillmere PC 새 폰 연결");
      EXPECT_EQ(box.defaultButton()->text(), "닫기");
      EXPECT_FALSE(box.iconPixmap().isNull()) << "the QR picture";
      click(box, "Wi-Fi 찾기로 연결");
    });
    // The Wi-Fi button gives two lines, the closer's and then its own. The other endings below add
    // one each, so the expected count goes 2, 3, 4, 5.
    EXPECT_TRUE(eventually([&] { return actions.get().size() == 2; }));
    EXPECT_FALSE(pairing->pairing_in_progress());

    open_qr("close");
    EXPECT_FALSE(pairing->pairing_in_progress()) << "a QR window alone is no pairing";
    on_top(qr_window(), [](QMessageBox& box) { click(box, "닫기"); });
    EXPECT_TRUE(eventually([&] { return actions.get().size() == 3; }));

    open_qr("old");
    on_top(qr_window(), [](QMessageBox&) {});
    open_qr("new", 1s);
    EXPECT_TRUE(eventually([&] { return actions.get().size() == 4; })) << "the old window closed";
    // The new window must have been seen before its end is waited for; otherwise the check for its
    // absence could pass before it had appeared.
    on_top(qr_window(1s), [](QMessageBox&) {});
    EXPECT_TRUE(gone(qr_window(1s))) << "expired";
    EXPECT_TRUE(eventually([&] { return actions.get().size() == 5; }));
  });
  EXPECT_EQ(actions.get(),
            (std::vector<std::string>{"closed wifi", "wifi wifi", "closed close", "closed old", "closed new"}));
}

TEST_F(PairAlertTest, AQrConfirmationTakesTheWindowOverOnce) {
  const std::string qr_question = confirm_qr_text("아이폰", "0420");
  on_worker([&] {
    // With no QR window open there is nothing to take over, so the answer is no at once.
    auto no_window = pairing->confirm_qr("아이폰", "0420");
    EXPECT_TRUE(answered_at_once(no_window, false));

    for (const bool accept : {false, true}) {
      open_qr(accept ? "yes" : "no");
      on_top(qr_window(), [](QMessageBox&) {});
      auto answer = pairing->confirm_qr("아이폰", "0420");
      EXPECT_TRUE(pairing->pairing_in_progress());
      // Asked while the first question is still open. The refusal must not disturb that one, whose
      // answer is still the user's choice below.
      auto second = pairing->confirm_qr("다른 폰", "1111");
      EXPECT_TRUE(answered_at_once(second, false)) << "one confirmation at a time";
      on_top(qr_question, [&](QMessageBox& box) { click(box, accept ? "연결 허용" : "거절"); });
      EXPECT_EQ(answer_of(answer), accept);
      pairing->close_code(accept);
      // Checked without polling: close_code has ended the confirmation by the time it returns.
      EXPECT_FALSE(pairing->pairing_in_progress());
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(none_shown()) << "the QR window does not come back";
    }
  });
  // The taken-over window's answer does nothing; close_code runs the closer once per window.
  EXPECT_EQ(actions.get(), (std::vector<std::string>{"closed no", "closed yes"}));
  // One line for two rounds: only the accepted one is announced.
  EXPECT_EQ(toasts.get(), std::vector<std::string>{"Quillmere PC: 새 폰이 연결되었습니다."});
}

TEST_F(PairAlertTest, TheNumberHelpLastsAsLongAsTheNumberWindow) {
  const std::string help = "숫자 방식 도움말";
  auto window_open = std::make_shared<std::atomic<bool>>(true);  // the gate's number window
  struct Case {
    const char* how;
    std::chrono::seconds length;
    std::function<void()> then;  // what happens while the help is open
    bool closes;
  };
  // A number attempt that ends accepted and saved, or failed, leaving the window so.
  const auto attempt = [&](bool paired, bool window_after) {
    pairing->show_code("갤럭시", "1234567890");
    on_top(code, [](QMessageBox&) {});
    if (paired) {
      auto answer = pairing->confirm("갤럭시");
      on_top(question, [](QMessageBox& box) { click(box, "연결 허용"); });
      EXPECT_EQ(answer_of(answer), true);
    }
    *window_open = window_after;
    // The flag is set before this call because the help asks its query when an attempt ends; set
    // afterwards, the help would still see the old value.
    pairing->close_code(paired);
  };
  const Case cases[] = {
      {"its time is up", 1s, [] {}, true},
      // The gate closes the window only after the paired attempt has ended.
      {"a phone paired", 120s, [&] { attempt(true, true); }, true},
      {"a wrong number closed the window", 120s, [&] { attempt(false, false); }, true},
      {"a failed attempt leaves the window open", 120s, [&] { attempt(false, true); }, false},
      {"the QR window's end closed the window", 120s,
       [&] {
         // Here no attempt takes place. The end of the QR window alone makes the help ask its
         // query, which already says closed when the button is clicked.
         open_qr("both");
         on_top(qr_window(), [&](QMessageBox& box) {
           *window_open = false;  // as the service's closer does
           click(box, "닫기");
         });
       },
       true},
      {"another help replaces it", 120s, [&] { pairing->show_number_help("다른 도움말", 120s, [] { return true; }); },
       true},
  };
  on_worker([&] {
    for (const auto& c : cases) {
      *window_open = true;
      // The query holds its own share of the flag, because the pairing object belongs to the
      // fixture and may keep the query longer than the test body runs.
      pairing->show_number_help(help, c.length, [window_open] { return window_open->load(); });
      on_top(help, [](QMessageBox&) {});
      c.then();
      if (c.closes) {
        EXPECT_TRUE(gone(help)) << c.how;
      } else {
        EXPECT_TRUE(shown(help)) << c.how;
      }
      // Two cases leave an alert open: the failed attempt keeps its help and the replacement shows
      // another one. They are closed here so that the next case starts with an empty screen.
      const auto left = desktop_test::alert_texts();
      for (const auto& text : left) when_shown(text, [](QMessageBox& box) { box.close(); });
      EXPECT_TRUE(eventually(none_shown)) << c.how;
    }
  });
}

TEST_F(PairAlertTest, TheQrPictureOnScreenReadsBack) {
  const std::string link = "quillmere://pair?h=192.168.1.20&p=47811&s=Zm9vYmFy";
  test::TempDir dir("qr-window");
  const auto file = dir.path() / "window.png";
  on_worker([&] {
    const auto matrix = qr_image::qr_matrix(link);
    ASSERT_TRUE(matrix);
    pairing->show_qr(*matrix, 120s, "집 PC", addresses, [] {}, [] {});
    // The whole alert is grabbed, not the matrix alone, so the scaling, the quiet zone and the
    // dialog's painting are all part of what the reader has to decode.
    on_top(qr_window(), [&](QMessageBox& box) {
      EXPECT_TRUE(box.grab().save(QString::fromStdString(file.string())));
      click(box, "닫기");
    });
  });
  EXPECT_EQ(test::read_qr(file), link);
}

}  // namespace
}  // namespace quillmere::pair_alert

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
