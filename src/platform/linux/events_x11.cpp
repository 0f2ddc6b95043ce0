// Events on an X server through XTest. Keys go by position: a macOS virtual key code names a
// place on the keyboard, which is an evdev key code here (X key code = evdev code + 8). Text goes
// through spare key codes (ones without symbols) that are given the character's keysym just
// before they are pressed.

// Our header first: Xlib defines macros (Status, Bool, None) that clash with its names.
#include "platform/events.hpp"
#include "platform/utf16.hpp"
#include "platform/linux/x_server.hpp"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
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
constexpr int kEvdevToX = 8;

// Evdev key codes by macOS virtual key code (0: no key).
constexpr std::array<std::uint8_t, 128> kEvdevByMacKeycode = [] {
  std::array<std::uint8_t, 128> t{};
  const std::pair<int, int> pairs[] = {
      {0, 30},   {1, 31},   {2, 32},   {3, 33},   {4, 35},   {5, 34},   {6, 44},   {7, 45},
      {8, 46},   {9, 47},   {11, 48},  {12, 16},  {13, 17},  {14, 18},  {15, 19},  {16, 21},
      {17, 20},  {18, 2},   {19, 3},   {20, 4},   {21, 5},   {22, 7},   {23, 6},   {24, 13},
      {25, 10},  {26, 8},   {27, 12},  {28, 9},   {29, 11},  {30, 27},  {31, 24},  {32, 22},
      {33, 26},  {34, 23},  {35, 25},  {36, 28},  {37, 38},  {38, 36},  {39, 40},  {40, 37},
      {41, 39},  {42, 43},  {43, 51},  {44, 53},  {45, 49},  {46, 50},  {47, 52},  {48, 15},
      {49, 57},  {50, 41},  {51, 14},  {53, 1},   {54, 126}, {55, 125}, {56, 42},  {57, 58},
      {58, 56},  {59, 29},  {60, 54},  {61, 100}, {62, 97},  {64, 187}, {65, 83},  {67, 55},
      {69, 78},  {75, 98},  {76, 96},  {78, 74},  {79, 188}, {80, 189}, {81, 117}, {82, 82},
      {83, 79},  {84, 80},  {85, 81},  {86, 75},  {87, 76},  {88, 77},  {89, 71},  {90, 190},
      {91, 72},  {92, 73},  {96, 63},  {97, 64},  {98, 65},  {99, 61},  {100, 66}, {101, 67},
      {103, 87}, {105, 183}, {106, 186}, {107, 184}, {109, 68}, {111, 88}, {113, 185},
      {115, 102}, {116, 104}, {117, 111}, {118, 62}, {119, 107}, {120, 60}, {121, 109},
      {122, 59}, {123, 105}, {124, 106}, {125, 108}, {126, 103},
  };
  for (const auto& [mac, evdev] : pairs) t[static_cast<std::size_t>(mac)] = static_cast<std::uint8_t>(evdev);
  return t;
}();

// Evdev key codes of the media keys by NX key type.
int media_evdev(std::uint8_t nx_type) {
  switch (nx_type) {
    case 0: return 115;   // volume up
    case 1: return 114;   // volume down
    case 7: return 113;   // mute
    case 16: return 164;  // play/pause
    case 17: return 163;  // next track
    case 18: return 165;  // previous track
    default: return 0;
  }
}

// X button numbers: left 1, middle 2, right 3.
unsigned x_button(std::uint8_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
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
  explicit X11Events(Display* display) : display_(display) { find_spare_keys(); }

  ~X11Events() override {
    // The borrowed key codes get their empty mapping back.
    for (const SpareKey& spare : spares_) {
      if (spare.symbol == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, spare.code, 2, none, 1);
    }
    XCloseDisplay(display_);
  }

  Point pointer() override {
    std::lock_guard lock(mutex_);
    return x_server::pointer(display_);
  }

  std::vector<Bounds> display_bounds() override {
    std::lock_guard lock(mutex_);
    return x_server::monitors(display_);
  }

  void mouse(MouseType type, Point at, std::uint8_t button, std::int64_t) override {
    std::lock_guard lock(mutex_);
    switch (type) {
      case MouseType::Moved:
      case MouseType::LeftDragged:
      case MouseType::RightDragged:
      case MouseType::OtherDragged:
        XTestFakeMotionEvent(display_, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
        break;
      case MouseType::LeftDown:
      case MouseType::RightDown:
      case MouseType::OtherDown:
        XTestFakeButtonEvent(display_, x_button(button), True, CurrentTime);
        break;
      case MouseType::LeftUp:
      case MouseType::RightUp:
      case MouseType::OtherUp:
        XTestFakeButtonEvent(display_, x_button(button), False, CurrentTime);
        break;
    }
    XFlush(display_);
  }

  void scroll_lines(std::int32_t lines) override {
    const std::int64_t clicks = std::min<std::int64_t>(std::abs(std::int64_t{lines}) / kLinesPerWheelClick, kMaxWheelClicks);
    const unsigned wheel = lines > 0 ? kWheelUp : kWheelDown;
    std::lock_guard lock(mutex_);
    for (std::int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_, wheel, True, CurrentTime);
      XTestFakeButtonEvent(display_, wheel, False, CurrentTime);
    }
    XFlush(display_);
  }

  void key(std::uint16_t mac_keycode, bool down, std::uint64_t) override {
    if (mac_keycode >= kEvdevByMacKeycode.size() || kEvdevByMacKeycode[mac_keycode] == 0) return;
    post_key(kEvdevByMacKeycode[mac_keycode] + kEvdevToX, down);
  }

  void media_key(std::uint8_t nx_type, bool down) override {
    const int evdev = media_evdev(nx_type);
    if (evdev != 0) post_key(evdev + kEvdevToX, down);
  }

  void type_text(std::u16string_view units) override {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return;
    for (const char32_t cp : utf16::code_points(units)) {
      SpareKey& spare = spare_for(keysym_of(cp));
      XTestFakeKeyEvent(display_, spare.code, True, CurrentTime);
      XTestFakeKeyEvent(display_, spare.code, False, CurrentTime);
      XSync(display_, False);
      spare.pressed = Clock::now();
    }
  }

  void release_keys() override {
    std::lock_guard lock(mutex_);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (int code = 0; code < 256; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(display_, static_cast<unsigned>(code), False, CurrentTime);
    }
    XFlush(display_);
  }

  bool trusted() override { return true; }

 private:
  void post_key(int x_keycode, bool down) {
    std::lock_guard lock(mutex_);
    XTestFakeKeyEvent(display_, static_cast<unsigned>(x_keycode), down ? True : False, CurrentTime);
    XFlush(display_);
  }

  void find_spare_keys() {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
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
  // to it once its last press is old enough. Called with the mutex held.
  SpareKey& spare_for(KeySym symbol) {
    for (SpareKey& spare : spares_) {
      if (spare.symbol == symbol) return spare;
    }
    SpareKey& spare = spares_[next_spare_];
    next_spare_ = (next_spare_ + 1) % spares_.size();
    const auto ready = spare.pressed + kKeycodeReuseWait;
    if (spare.symbol != NoSymbol && Clock::now() < ready) std::this_thread::sleep_until(ready);
    // Both levels carry the symbol, so Shift or Caps Lock cannot change what the key types.
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(display_, spare.code, 2, both, 1);
    XSync(display_, False);
    spare.symbol = symbol;
    return spare;
  }

  Display* display_;
  std::mutex mutex_;
  std::vector<SpareKey> spares_;
  std::size_t next_spare_ = 0;
};

}  // namespace

Result<std::shared_ptr<Events>, std::string> Events::create() {
  auto opened = x_server::open("input needs an X11 session");
  if (!opened.ok()) return Err(std::move(opened.error()));
  Display* display = *opened;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return Err(std::string("XTestQueryExtension: the X server has no XTest"));
  }
  return std::shared_ptr<Events>(std::make_shared<X11Events>(display));
}

}  // namespace quillmere::events
