// Events on an X server through XTest. Keys go by position: a HID usage names a place on the
// keyboard, an evdev key code here (X key code = evdev code + 8). Text goes through spare key
// codes (ones without symbols) that are given the character's keysym just before they are
// pressed.

// Our header first: Xlib defines macros (Status, Bool, None) that clash with its names.
#include "platform/events.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/utf16.hpp"
#include "platform/linux/x_server.hpp"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quillmere::events {

namespace {

using Clock = std::chrono::steady_clock;

// A client reads a key code's symbols when it handles the key event, not when the event is
// made: a borrowed key code is only given a new symbol once this long has passed since it was
// last pressed.
constexpr auto kKeycodeReuseWait = std::chrono::milliseconds(20);
// One wheel click scrolls three lines.
constexpr std::int32_t kLinesPerWheelClick = 3;
// Wheel clicks posted by one scroll at most, so that a huge value cannot hold the caller.
constexpr std::int64_t kMaxWheelClicks = 100;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kEvdevToX = 8;

// X button numbers: left 1, middle 2, right 3.
unsigned x_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return 1;
    case MouseButton::Right: return 3;
    case MouseButton::Middle: return 2;
  }
  return 2;
}

// The keysym that types code point `cp`: Latin-1 characters have their own, every other one
// the Unicode form.
KeySym keysym_of(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 | cp;
}

struct SpareKey {
  KeyCode code = 0;
  KeySym symbol = NoSymbol;
  Clock::time_point pressed{};
};

class X11Events final : public Events {
 public:
  X11Events() : connection_("input needs an X11 session", [this](Display* display) { return prepare(display); }) {}

  ~X11Events() override {
    // The borrowed key codes get their empty mapping back.
    auto x = connection_.current();
    for (const SpareKey& spare : spares_) {
      if (!x) break;
      if (spare.symbol == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(*x, spare.code, 2, none, 1);
    }
  }

  Result<Unit, std::string> connect() { return connection_.open(); }

  Point pointer() override {
    auto x = connection_.use();
    if (!x) return {};
    return x_server::pointer(*x);
  }

  std::vector<Bounds> display_bounds() override {
    auto x = connection_.use();
    if (!x) return {};
    return x_server::monitors(*x);
  }

  void move_pointer(Point at, std::optional<Drag>) override {
    auto x = connection_.use();
    if (!x) return;
    XTestFakeMotionEvent(*x, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
    x.flush();
  }

  void button(MouseButton button, Press press, Point, std::int64_t) override {
    auto x = connection_.use();
    if (!x) return;
    XTestFakeButtonEvent(*x, x_button(button), press == Press::Down ? True : False, CurrentTime);
    x.flush();
  }

  void scroll_lines(std::int32_t lines) override {
    const std::int64_t clicks = std::min<std::int64_t>(std::abs(std::int64_t{lines}) / kLinesPerWheelClick, kMaxWheelClicks);
    const unsigned wheel = lines > 0 ? kWheelUp : kWheelDown;
    auto x = connection_.use();
    for (std::int64_t i = 0; i < clicks && x; ++i) {
      XTestFakeButtonEvent(*x, wheel, True, CurrentTime);
      XTestFakeButtonEvent(*x, wheel, False, CurrentTime);
    }
    x.flush();
  }

  void key(Usage usage, Press press, Modifiers) override {
    const std::optional<std::uint16_t> evdev = evdev_keys::code_of(usage);
    if (!evdev) return;
    auto x = connection_.use();
    if (!x) return;
    XTestFakeKeyEvent(*x, *evdev + kEvdevToX, press == Press::Down ? True : False, CurrentTime);
    x.flush();
  }

  void type_text(std::u16string_view units) override {
    auto x = connection_.use();
    if (spares_.empty()) return;
    for (const char32_t cp : utf16::code_points(units)) {
      if (!x) return;
      SpareKey& spare = spare_for(x, keysym_of(cp));
      if (!x) return;
      XTestFakeKeyEvent(*x, spare.code, True, CurrentTime);
      XTestFakeKeyEvent(*x, spare.code, False, CurrentTime);
      x.sync();
      spare.pressed = Clock::now();
    }
  }

  void release_keys() override {
    auto x = connection_.use();
    if (!x) return;
    char keys[32] = {};
    XQueryKeymap(*x, keys);
    for (int code = 0; code < 256 && x; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(*x, static_cast<unsigned>(code), False, CurrentTime);
    }
    x.flush();
  }

  bool trusted() override { return true; }

 private:
  using Use = x_server::Connection::Use;

  // A new display: XTest, and its spare key codes (those of the last display are void).
  Result<Unit, std::string> prepare(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      return Err(std::string("XTestQueryExtension: the X server has no XTest"));
    }
    find_spare_keys(display);
    return Unit{};
  }

  void find_spare_keys(Display* display) {
    spares_.clear();
    next_spare_ = 0;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return;
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym* syms = map + (code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back({static_cast<KeyCode>(code), NoSymbol, {}});
      }
    }
    XFree(map);
  }

  // A spare key code that types `symbol`: one that already does, else the next in turn, mapped
  // to it once its last press is old enough.
  SpareKey& spare_for(Use& x, KeySym symbol) {
    for (SpareKey& spare : spares_) {
      if (spare.symbol == symbol) return spare;
    }
    SpareKey& spare = spares_[next_spare_];
    next_spare_ = (next_spare_ + 1) % spares_.size();
    const auto ready = spare.pressed + kKeycodeReuseWait;
    if (spare.symbol != NoSymbol && Clock::now() < ready) std::this_thread::sleep_until(ready);
    // Both levels carry the symbol, so Shift or Caps Lock cannot change what the key types.
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(*x, spare.code, 2, both, 1);
    x.sync();
    spare.symbol = symbol;
    return spare;
  }

  x_server::Connection connection_;
  // Under the connection's lock.
  std::vector<SpareKey> spares_;
  std::size_t next_spare_ = 0;
};

}  // namespace

Result<std::shared_ptr<Events>, std::string> Events::create() {
  auto events = std::make_shared<X11Events>();
  auto opened = events->connect();
  if (!opened.ok()) return Err(std::move(opened.error()));
  return std::shared_ptr<Events>(std::move(events));
}

}  // namespace quillmere::events
