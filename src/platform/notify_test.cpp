#include "platform/notify.hpp"

#include <gtest/gtest.h>

namespace quillmere::notify {
namespace {

using std::chrono::seconds;
const Clock::time_point t0{};

TEST(RemoteNotices, OneNoticePerPhoneAndMinuteCountedFromTheLastShown) {
  RemoteNotices n;
  EXPECT_TRUE(n.should_show("A", t0));
  EXPECT_FALSE(n.should_show("A", t0 + seconds(59)));
  EXPECT_FALSE(n.should_show("A", t0 + seconds(30)));  // suppressed calls do not move the window
  EXPECT_TRUE(n.should_show("A", t0 + seconds(60)));

  RemoteNotices m;
  EXPECT_TRUE(m.should_show("A", t0));
  EXPECT_TRUE(m.should_show("B", t0 + seconds(1)));
  EXPECT_TRUE(m.should_show("A", t0 + seconds(2)));  // only the last key is remembered
  EXPECT_FALSE(m.should_show("A", t0 + seconds(1)));  // a clock behind the last notice counts as 0
}

TEST(SeatTakenNotices, OncePerTenMinutes) {
  SeatTakenNotices n;
  int shown = 0;
  for (int minute = 0; minute <= 30; ++minute) shown += n.should_show(t0 + seconds(60 * minute)) ? 1 : 0;
  EXPECT_EQ(shown, 4);  // minutes 0, 10, 20, 30
}

TEST(ToastOrWindow, TheWindowOnlyWhenTheToastFails) {
  std::string windowed;
  const auto window = [&](std::string_view text) { windowed = text; };
  toast_or_window("T", "a", [](std::string_view, std::string_view) { return true; }, window);
  EXPECT_EQ(windowed, "");
  toast_or_window("T", "b", [](std::string_view, std::string_view) { return false; }, window);
  EXPECT_EQ(windowed, "b");
}

}  // namespace
}  // namespace quillmere::notify
