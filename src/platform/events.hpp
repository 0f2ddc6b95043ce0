#pragma once
// Synthetic input events posted to the desktop, as a real mouse and keyboard would make them,
// and what the pointer geometry needs: where the pointer is and the displays' bounds.
// Keys are named by their HID usages, the phone's own names for them, so the input modules
// need no table of their own; each implementation maps a usage to its system's key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "base/result.hpp"

namespace quillmere::events {

using geometry::Bounds;
using geometry::Point;

// The HID usage pages keys come from: the keyboard's keys (modifier keys included) and the
// consumer page's media keys.
enum class UsagePage : std::uint8_t {
  Keyboard = 0x07,
  Consumer = 0x0c,
};

// A key, by its HID usage.
struct Usage {
  UsagePage page;
  std::uint16_t id;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Which way a key or a mouse button goes.
enum class Press : std::uint8_t { Down, Up };

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// The modifiers in effect for a key event, whichever side's key holds them.
enum class Modifiers : std::uint8_t {
  Control = 1 << 0,
  Shift = 1 << 1,
  Alt = 1 << 2,
  Super = 1 << 3,
};

inline constexpr Modifiers kNoModifiers{};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
// Whether every modifier of `wanted` is in `set`.
constexpr bool has(Modifiers set, Modifiers wanted) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(wanted)) == static_cast<std::uint8_t>(wanted);
}

// The button a pointer move drags, and the click count of its press.
struct Drag {
  MouseButton button;
  std::int64_t clicks;
};

// Shared by every session. Calls may come from any thread; each is complete when it returns
// (the events have been handed to the system).
class Events {
 public:
  virtual ~Events() = default;
  // Where the pointer is, in global points; (0, 0) when that cannot be read.
  virtual Point pointer() = 0;
  // The active displays' bounds, in the system's order; empty when they cannot be read.
  virtual std::vector<Bounds> display_bounds() = 0;
  // Moves the pointer to `at`: a drag while `drag` names a held button, a plain move without.
  virtual void move_pointer(Point at, std::optional<Drag> drag) = 0;
  // A mouse button going down or up at `at`; `clicks` 1 single, 2 double, 3 triple click.
  virtual void button(MouseButton button, Press press, Point at, std::int64_t clicks) = 0;
  // A vertical wheel event of `lines` lines, positive up.
  virtual void scroll_lines(std::int32_t lines) = 0;
  // A key going down or up; a usage the system has no key for posts nothing. `modifiers` are
  // those in effect; systems that track modifier keys themselves may ignore them.
  virtual void key(Usage usage, Press press, Modifiers modifiers) = 0;
  // A key press and release that types `units` (UTF-16), whatever the keyboard layout.
  virtual void type_text(std::u16string_view units) = 0;
  // Releases every key the system reports held down.
  virtual void release_keys() = 0;
  // Whether posted events take effect (the accessibility trust check).
  virtual bool trusted() = 0;

  // The events of this desktop: the X server that DISPLAY names, over XTest. Fails with a
  // short text without an X server (a Wayland session included) or without XTest.
  static Result<std::shared_ptr<Events>, std::string> create();
};

}  // namespace quillmere::events
