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
       {"key keyboard:0xe1 down shift", "key keyboard:0x04 down shift", "key keyboard:0x04 up shift",
        "key keyboard:0xe1 up -"}},
      {"control+command+A", [](DesktopInput& s) { s.key(4, 0b0000'1001, kPress); },
       {"key keyboard:0xe0 down control", "key keyboard:0xe3 down control+super",
        "key keyboard:0x04 down control+super", "key keyboard:0x04 up control+super", "key keyboard:0xe3 up control",
        "key keyboard:0xe0 up -"}},
      {"a usage the layer may lack still goes between its modifiers", [](DesktopInput& s) { s.key(70, 1, kPress); },
       {"key keyboard:0xe0 down control", "key keyboard:0x46 down control", "key keyboard:0x46 up control",
        "key keyboard:0xe0 up -"}},
      {"a modifier key's own usage presses nothing more than the modifier byte",
       [](DesktopInput& s) {
         s.key(0xe1, 0b0000'0010, kPress);
         s.key(0xe7, 0, kPress);
       },
       {"key keyboard:0xe1 down shift", "key keyboard:0xe1 up -"}},
      {"down leaves the modifiers down, up releases them",
       [](DesktopInput& s) {
         s.key(4, 0b0010'0000, kDown);
         s.key(4, 0b0010'0000, kUp);
       },
       {"key keyboard:0xe5 down shift", "key keyboard:0x04 down shift", "key keyboard:0x04 up shift",
        "key keyboard:0xe5 up -"}},
      {"Hangul key switches the input source", [](DesktopInput& s) { s.key(144, 0xff, kPress); },
       {"key keyboard:0xe0 down control", "key keyboard:0x2c down control", "key keyboard:0x2c up control",
        "key keyboard:0xe0 up -"}},
      {"Hangul key up does nothing", [](DesktopInput& s) { s.key(144, 0, kUp); }, {}},
      {"keyboard volume keys go without modifiers", [](DesktopInput& s) {
         s.key(128, 0xff, kDown);
         s.key(127, 0, kPress);
       },
       {"key keyboard:0x80 down -", "key keyboard:0x7f down -", "key keyboard:0x7f up -"}},
      {"media press, down and up by consumer usage; any other action is up",
       [](DesktopInput& s) {
         s.media(0xCD, kPress);
         s.media(0xB5, kDown);
         s.media(0xB6, kUp);
         s.media(0xB0, 7);
       },
       {"key consumer:0xcd down -", "key consumer:0xcd up -", "key consumer:0xb5 down -", "key consumer:0xb6 up -",
        "key consumer:0xb0 up -"}},
      {"scroll in lines, sign kept, saturating",
       [](DesktopInput& s) {
         s.scroll(2);
         s.scroll(-1);
         s.scroll(std::numeric_limits<std::int32_t>::max());
         s.scroll(std::numeric_limits<std::int32_t>::min());
       },
       {"scroll 6", "scroll -3", "scroll 2147483647", "scroll -2147483648"}},
      {"text: runs, Return and Tab", [](DesktopInput& s) { s.text("ab\r\ncd\te"); },
       {"text ab", "key keyboard:0x28 down -", "key keyboard:0x28 up -", "text cd", "key keyboard:0x2b down -",
        "key keyboard:0x2b up -", "text e"}},
      {"Hangul text is one run", [](DesktopInput& s) { s.text("안녕하세요"); }, {"text 안녕하세요"}},
      {"empty text posts nothing", [](DesktopInput& s) { s.text(""); }, {}},
      {"a button past the middle one is the middle one",
       [](DesktopInput& s) {
         s.button(4, kDown);
         s.move_by(1, 0);
         s.button(4, kUp);
       },
       {"button middle down 100,100 c1", "move 101,100 drag middle c1", "button middle up 101,100 c1"}},
      {"a move that would leave every display ends on the edge", [](DesktopInput& s) { s.move_by(-500, 3000); },
       {"move 0,1079"}},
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
    const std::string tail = " " + at + " c" + std::to_string(c.count);
    const std::string button = c.button == 0 ? "left" : "right";
    EXPECT_THAT(events->take(), ElementsAre("button " + button + " down" + tail, "button " + button + " up" + tail))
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
              ElementsAre("button left down 100,100 c1", "button left up 100,100 c1", "button left down 100,100 c2",
                          "move 110,100 drag left c2", "button left up 110,100 c2", "move 110,105",
                          "button right up 110,105 c1", "button middle down 110,105 c1",
                          "move 111,106 drag middle c1"));
}

TEST_F(DesktopInputTest, ReleaseAllLetsGoOfHeldButtonsAndKeys) {
  sink.button(0, kDown);
  sink.button(2, kDown);
  sink.key(4, 0b10, kDown);
  (void)events->take();
  sink.release_all();
  EXPECT_THAT(events->take(), ElementsAre("button left up 100,100 c1", "button middle up 100,100 c1", "release keys"));
  sink.move_by(1, 0);
  EXPECT_THAT(events->take(), ElementsAre("move 101,100"));
}

}  // namespace
}  // namespace quillmere::desktop_input
