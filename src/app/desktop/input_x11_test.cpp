// The desktop input sink over the X server's XTest, checked by what a window on a headless X
// server receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/desktop_input.hpp"
#include "support/x_desktop.hpp"

namespace quillmere::desktop_input {
namespace {

using Lines = std::vector<std::string>;
// kPress gives a down and an up from one call; kDown and kUp send one half each, so a key or
// button can be held across other calls.
constexpr std::uint8_t kPress = 0, kDown = 1, kUp = 2;

// The tests share one X server, while each gets its own events, sink and listener. The pointer
// stays on the server between tests, so a test that expects a motion warps it first.
class InputX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = test::Xvfb::start().release(); }
  static void TearDownTestSuite() { delete std::exchange(xvfb_, nullptr); }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    auto created = events::Events::create();
    ASSERT_TRUE(created.ok()) << created.error();
    events = *created;
    sink = std::make_unique<DesktopInput>(events, std::make_shared<reaper::Reaper>());
    listener = std::make_unique<test::XListener>();
  }

  static test::Xvfb* xvfb_;
  std::shared_ptr<events::Events> events;
  std::unique_ptr<DesktopInput> sink;
  std::unique_ptr<test::XListener> listener;
};

test::Xvfb* InputX11Test::xvfb_ = nullptr;

TEST_F(InputX11Test, EachInputReachesTheServerByPosition) {
  struct Case {
    const char* name;
    std::pair<int, int> start;
    std::function<void(DesktopInput&)> calls;
    Lines seen;
  };
  // The key numbers seen are X keycodes. Usage 4 with modifier byte 0b10 (bit 1, left Shift) gives
  // 50 down, 38 for A down and up, then 50 up. With two modifiers, 0b1001, the lower bit goes down
  // first and comes up last.
  const std::vector<Case> cases = {
      {"shift+A", {100, 100}, [](DesktopInput& s) { s.key(4, 0b10, kPress); },
       {"key down 50", "key down 38", "key up 38", "key up 50"}},
      {"control+command+A", {100, 100}, [](DesktopInput& s) { s.key(4, 0b1001, kPress); },
       {"key down 37", "key down 133", "key down 38", "key up 38", "key up 133", "key up 37"}},
      {"right option, F13, keypad enter", {100, 100},
       [](DesktopInput& s) {
         // Bit 6 is right Alt, keycode 108. The 104 in the last two events seen is keypad Enter's
         // keycode, not the F13 usage sent here.
         s.key(104, 0b0100'0000, kPress);
         s.key(88, 0, kPress);
       },
       {"key down 108", "key down 191", "key up 191", "key up 108", "key down 104", "key up 104"}},
      {"usages the table leaves out post only their modifiers", {100, 100},
       [](DesktopInput& s) {
         s.key(70, 1, kPress);    // Print Screen
         s.key(0xe8, 0, kPress);  // past the modifier keys
         s.key(4, 0, kPress);
       },
       {"key down 37", "key up 37", "key down 38", "key up 38"}},
      {"Hangul key is Control+Space", {100, 100}, [](DesktopInput& s) { s.key(144, 0, kPress); },
       {"key down 37", "key down 65", "key up 65", "key up 37"}},
      {"media keys", {100, 100},
       [](DesktopInput& s) {
         s.media(0xB0, kPress);  // Play: not a media key here
         s.media(0xCD, kPress);
         s.key(128, 0, kDown);
         s.key(128, 0, kUp);
         s.media(0xE2, kPress);
       },
       {"key down 172", "key up 172", "key down 123", "key up 123", "key down 121", "key up 121"}},
      {"buttons left, right, middle", {100, 100},
       [](DesktopInput& s) {
         // Buttons 0, 1, 2 are the server's 1, 3, 2, since X counts the middle button before the
         // right one.
         s.button(0, kPress);
         s.button(1, kPress);
         s.button(2, kDown);
         s.button(2, kUp);
       },
       {"button down 1", "button up 1", "button down 3", "button up 3", "button down 2", "button up 2"}},
      {"wheel clicks", {100, 100},
       [](DesktopInput& s) {
         // X reports a wheel click as a press and release of button 4 (up) or 5 (down), so 2 gives
         // two pairs and -1 gives one.
         s.scroll(2);
         s.scroll(-1);
       },
       {"button down 4", "button up 4", "button down 4", "button up 4", "button down 5", "button up 5"}},
      {"relative move", {100, 100}, [](DesktopInput& s) { s.move_by(10, -5); }, {"motion 110,95"}},
      {"a drag moves with the button down", {100, 100},
       [](DesktopInput& s) {
         s.button(0, kDown);
         s.move_by(30, 0);
         s.button(0, kUp);
       },
       {"button down 1", "motion 130,100", "button up 1"}},
      {"off every display: kept on the edge", {100, 100}, [](DesktopInput& s) { s.move_by(-500, 3000); },
       {"motion 0,1079"}},
      {"into the gap above the right monitor: kept on the left one", {1900, 10},
       [](DesktopInput& s) { s.move_by(50, 0); }, {"motion 1919,10"}},
      {"across to the right monitor", {1900, 500}, [](DesktopInput& s) { s.move_by(50, 0); }, {"motion 1950,500"}},
  };
  for (const Case& c : cases) {
    // Motions are seen as absolute positions, so each case needs a known start: -500,3000 from
    // 100,100 aims at -400,3100 and ends at 0,1079.
    listener->warp(c.start.first, c.start.second);
    c.calls(*sink);
    EXPECT_EQ(listener->events(c.seen.size()), c.seen) << c.name;
  }
}

TEST_F(InputX11Test, TypedTextComesOutExactly) {
  // The last text is 47 units long, more than the 20 one text event carries, and repeats one
  // letter, so a lost or merged key would show.
  const std::vector<std::string> texts = {
      "Hello, World! 0123 ~`|\\\"'",
      "한글 입력기 없이도 안녕하세요",
      "line one\r\nline two\ttabbed\rü ß é ñ 😀 日本語",
      std::string(45, 'q') + "QQ",
  };
  for (const std::string& text : texts) {
    std::string want = text;
    // The pairs go first; if each CR were turned into LF before this, a CR LF would count as two
    // line breaks.
    for (std::size_t at; (at = want.find("\r\n")) != std::string::npos;) want.replace(at, 2, "\n");
    for (char& c : want) c = c == '\r' ? '\n' : c;
    std::size_t chars = 0;
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): 한 has
    // three bytes and counts once.
    for (const char c : want) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    sink->text(text);
    EXPECT_EQ(listener->typed(chars), want);
  }
}

// Shift is down on the server while the text arrives, and would turn the keys for abc into ABC if
// it applied to them.
TEST_F(InputX11Test, ShiftHeldByThePhoneDoesNotChangeTypedText) {
  sink->key(225, 0b10, kDown);  // Left Shift, by its usage and by the modifier byte
  sink->text("abc한");
  sink->key(225, 0b10, kUp);
  EXPECT_EQ(listener->typed(4), "abc한");
}

TEST_F(InputX11Test, ReleaseAllLetsGoOfKeysAndButtonsLeftDown) {
  listener->warp(200, 200);
  sink->key(4, 0b10, kDown);
  sink->button(0, kDown);
  EXPECT_EQ(listener->events(3), (Lines{"key down 50", "key down 38", "button down 1"}));
  sink->release_all();
  EXPECT_EQ(listener->events(3), (Lines{"button up 1", "key up 38", "key up 50"}));
  // The next event must be the motion to 200 + 5, so release_all may post nothing beyond the three
  // releases.
  sink->move_by(5, 5);
  EXPECT_EQ(listener->events(1), (Lines{"motion 205,205"}));
}

TEST(InputX11Gone, AServerThatGoesAwayTakesInputFromEveryThreadAndTheNextOneOnItsDisplayGetsIt) {
  auto xvfb = test::Xvfb::start_from(800);
  ASSERT_NE(xvfb, nullptr);
  const std::string name = xvfb->display();
  auto created = events::Events::create();
  ASSERT_TRUE(created.ok()) << created.error();
  // Shared because the threads below hold copies: one that never ends still has a live sink after
  // the test has failed and returned.
  auto sink = std::make_shared<DesktopInput>(*created, std::make_shared<reaper::Reaper>());
  xvfb.reset();
  // This thread's key meets the loss; input after it, from another thread, goes nowhere at once.
  sink->key(4, 0, kPress);
  const bool answered = test::ends_on_another_thread([sink] {
    sink->key(4, 0b10, kPress);
    sink->move_by(10, 10);
    sink->button(0, kPress);
    sink->scroll(-1);
    sink->text("안녕 abc");
    sink->release_all();
  });
  ASSERT_TRUE(answered) << "input after the loss waits for ever";

  xvfb = test::Xvfb::start(name);
  ASSERT_NE(xvfb, nullptr);
  test::XListener listener;
  listener.warp(100, 100);
  EXPECT_TRUE(test::ends_on_another_thread([sink] {
    sink->key(4, 0b10, kPress);
    sink->move_by(10, -5);
  }));
  EXPECT_EQ(listener.events(5), (Lines{"key down 50", "key down 38", "key up 38", "key up 50", "motion 110,95"}));
  sink->text("안녕 abc");
  // Seven characters: the A of the Shift+A pressed above, then the six of the text. Nothing sent
  // while the server was gone may turn up.
  EXPECT_EQ(listener.typed(7), "A안녕 abc");
}

TEST(InputX11, WithoutAnXServerCreationFailsWithAText) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  setenv("DISPLAY", ":9999", 1);
  auto created = events::Events::create();
  // A DISPLAY that was set is put back before the ASSERT, whose early return would otherwise leave
  // later tests the wrong display.
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(created.ok());
  EXPECT_THAT(created.error(), ::testing::HasSubstr("no X server"));
}

}  // namespace
}  // namespace quillmere::desktop_input
