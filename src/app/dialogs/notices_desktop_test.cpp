// Notifications reach a real notification daemon (dunst on a private session bus); without a
// notifier the text is shown in a window instead.

#include <gtest/gtest.h>

#include <future>

#include <cstdio>
#include <cstdlib>

#include "app/desktop_test_harness.hpp"
#include "app/dialogs/notices.hpp"
#include "platform/notify.hpp"

namespace quillmere::notices {
namespace {

// The daemon's record of closed notifications (dunstctl's JSON).
std::string daemon_history() {
  (void)std::system("dunstctl close-all");
  std::string out;
  for (int attempt = 0; attempt < 100 && out.find("\"summary\"") == std::string::npos; ++attempt) {
    out.clear();
    FILE* p = ::popen("dunstctl history", "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    if (out.find("\"summary\"") == std::string::npos) {
      (void)std::system("sleep 0.05; dunstctl close-all");
    }
  }
  return out;
}

TEST(Notifications, ReachTheDaemonAsTheyWereWritten) {
  // A text a phone chose: leading dashes, quotes, a backslash, markup characters, Hangul.
  reaper::Reaper children;
  ASSERT_TRUE(notify::tray_toast(children, "Quillmere PC \"제목\" \\", "--help \"파일\" \\n <b>&</b>"));
  const std::string history = daemon_history();
  // dunstctl writes JSON: quotes and backslashes escaped once more. The body is markup, so the
  // daemon holds the markup characters as entities (and shows them as they were).
  EXPECT_NE(history.find(R"("data" : "Quillmere PC \"제목\" \\")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("data" : "--help \"파일\" \\n &lt;b&gt;&amp;&lt;/b&gt;")"), std::string::npos)
      << history;
}

TEST(Notifications, WithoutANotifierTheTextIsShownInAWindow) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  reaper::Reaper children;
  EXPECT_FALSE(notify::tray_toast(children, "Quillmere PC", "x"));
  std::string title;
  desktop_test::on_worker([&] {
    std::promise<void> done;
    desktop_test::when_shown("창으로 보기", [&](QMessageBox& box) {
      title = box.text().toStdString();
      desktop_test::click(box, "확인");
      done.set_value();
    });
    toast_or_window(alerts::Alerts(), children, "창으로 보기");
    done.get_future().wait();
  });
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(title, "Quillmere PC");
}

}  // namespace
}  // namespace quillmere::notices

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
