#include "app/desktop/desktop_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fakes/fake_events.hpp"

namespace quillmere::desktop_input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr std::uint8_t kPress = 0, kDown = 1, kUp = 2;

struct DesktopInputTest : ::testing::Test {
  Clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<events::FakeEvents> events = std::make_shared<events::FakeEvents>(events::Point{100, 100});
  DesktopInput sink{events, std::make_shared<reaper::Reaper>(), "", [this] { return now; }};
};

// Each case is a list of calls on the sink and the events they post, in order.
struct Case {
  const char* name;
  std::function<void(DesktopInput&)> calls;
  Lines posted;
};

TEST_F(DesktopInputTest, OperationsPostTheirEvents) {
  const std::vector<Case> cases = {
      {"shift+A", [](DesktopInput& s) { s.key(4, 0b0000'0010, kPress); },
       {"key 56 down 20000", "key 0 down 20000", "key 0 up 20000", "key 56 up 0"}},
      {"control+command+A", [](DesktopInput& s) { s.key(4, 0b0000'1001, kPress); },
       {"key 59 down 40000", "key 55 down 140000", "key 0 down 140000", "key 0 up 140000",
        "key 55 up 40000", "key 59 up 0"}},
      {"unmapped key still presses its modifiers", [](DesktopInput& s) { s.key(70, 1, kPress); },
       {"key 59 down 40000", "key 59 up 0"}},
      {"down leaves the modifiers down, up releases them",
       [](DesktopInput& s) {
         s.key(4, 0b0010'0000, kDown);
         s.key(4, 0b0010'0000, kUp);
       },
       {"key 60 down 20000", "key 0 down 20000", "key 0 up 20000", "key 60 up 0"}},
      {"Hangul key switches the input source", [](DesktopInput& s) { s.key(144, 0xff, kPress); },
       {"key 59 down 40000", "key 49 down 40000", "key 49 up 40000", "key 59 up 0"}},
      {"Hangul key up does nothing", [](DesktopInput& s) { s.key(144, 0, kUp); }, {}},
      {"keyboard volume keys are media keys", [](DesktopInput& s) {
         s.key(128, 0xff, kDown);
         s.key(127, 0, kPress);
       },
       {"media 0 down", "media 7 down", "media 7 up"}},
      {"media press, down, up and unknown",
       [](DesktopInput& s) {
         s.media(0xCD, kPress);
         s.media(0xB5, kDown);
         s.media(0xB6, kUp);
         s.media(0xB0, kPress);
       },
       {"media 16 down", "media 16 up", "media 17 down", "media 18 up"}},
      {"scroll in lines, sign kept, saturating",
       [](DesktopInput& s) {
         s.scroll(2);
         s.scroll(-1);
         s.scroll(std::numeric_limits<std::int32_t>::max());
         s.scroll(std::numeric_limits<std::int32_t>::min());
       },
       {"scroll 6", "scroll -3", "scroll 2147483647", "scroll -2147483648"}},
      {"text: runs, Return and Tab", [](DesktopInput& s) { s.text("ab\r\ncd\te"); },
       {"text ab", "key 36 down 0", "key 36 up 0", "text cd", "key 48 down 0", "key 48 up 0", "text e"}},
      {"Hangul text is one run", [](DesktopInput& s) { s.text("안녕하세요"); }, {"text 안녕하세요"}},
      {"empty text posts nothing", [](DesktopInput& s) { s.text(""); }, {}},
      {"a move that would leave every display ends on the edge", [](DesktopInput& s) { s.move_by(-500, 3000); },
       {"mouse 5 0,1079 b0 c0"}},
  };
  for (const Case& c : cases) {
    c.calls(sink);
    EXPECT_EQ(events->take(), c.posted) << c.name;
    sink.release_all();
    (void)events->take();
  }
}

TEST_F(DesktopInputTest, ClicksCountUpToTripleWithinTimeAndDistance) {
  struct Click {
    std::chrono::milliseconds after;
    events::Point at;
    std::uint8_t button;
    int count;
  };
  const std::vector<Click> clicks = {
      {0ms, {100, 100}, 0, 1},     {300ms, {100, 100}, 0, 2},   {500ms, {102, 103}, 0, 3},
      {100ms, {102, 103}, 0, 3},   {501ms, {102, 103}, 0, 1},   {100ms, {106.5, 103}, 0, 1},
      {100ms, {106.5, 103}, 1, 1}, {100ms, {106.5, 103}, 0, 1}, {100ms, {106.5, 103}, 0, 2},
  };
  for (const Click& c : clicks) {
    now += c.after;
    events->set_pointer(c.at);
    sink.button(c.button, kPress);
    const std::string at = std::to_string(static_cast<int>(c.at.x)) + (c.at.x == 106.5 ? ".5" : "") + "," +
                           std::to_string(static_cast<int>(c.at.y));
    const int down = c.button == 0 ? 1 : 3;
    const std::string tail = " " + at + " b" + std::to_string(c.button) + " c" + std::to_string(c.count);
    EXPECT_THAT(events->take(), ElementsAre("mouse " + std::to_string(down) + tail,
                                            "mouse " + std::to_string(down + 1) + tail))
        << "click after " << c.after.count() << " ms";
  }
}

TEST_F(DesktopInputTest, AHeldButtonDragsWithItsClickCountUntilItComesUp) {
  sink.button(0, kPress);
  now += 200ms;
  sink.button(0, kDown);
  sink.move_by(10, 0);
  sink.button(0, kUp);
  sink.move_by(0, 5);
  sink.button(1, kUp);  // not held: click state 1
  sink.button(2, kDown);
  sink.move_by(1, 1);
  EXPECT_THAT(events->take(),
              ElementsAre("mouse 1 100,100 b0 c1", "mouse 2 100,100 b0 c1", "mouse 1 100,100 b0 c2",
                          "mouse 6 110,100 b0 c2", "mouse 2 110,100 b0 c2", "mouse 5 110,105 b0 c0",
                          "mouse 4 110,105 b1 c1", "mouse 25 110,105 b2 c1", "mouse 27 111,106 b2 c1"));
}

TEST_F(DesktopInputTest, ReleaseAllLetsGoOfHeldButtonsAndKeys) {
  sink.button(0, kDown);
  sink.button(2, kDown);
  sink.key(4, 0b10, kDown);
  (void)events->take();
  sink.release_all();
  EXPECT_THAT(events->take(), ElementsAre("mouse 2 100,100 b0 c1", "mouse 26 100,100 b2 c1", "release keys"));
  sink.move_by(1, 0);
  EXPECT_THAT(events->take(), ElementsAre("mouse 5 101,100 b0 c0"));
}

}  // namespace
}  // namespace quillmere::desktop_input
