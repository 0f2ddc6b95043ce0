#pragma once
// Synthetic input events posted to the desktop, as a real mouse and keyboard would make them,
// and what the pointer geometry needs: where the pointer is and the displays' bounds.
// Keys are named by macOS virtual key codes and media keys by NX key types, so the tables of
// the input modules are the same on every platform; each implementation maps them by position.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "base/result.hpp"

namespace quillmere::events {

// Mouse event types, numbered as the Quartz event types.
enum class MouseType : std::uint8_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};

using geometry::Bounds;
using geometry::Point;

// Shared by every session. Calls may come from any thread; each is complete when it returns
// (the events have been handed to the system).
class Events {
 public:
  virtual ~Events() = default;
  // Where the pointer is, in global points; (0, 0) when that cannot be read.
  virtual Point pointer() = 0;
  // The active displays' bounds, in the system's order; empty when they cannot be read.
  virtual std::vector<Bounds> display_bounds() = 0;
  // A mouse event at `at`; `button` 0 left, 1 right, 2 middle; `click_state` 1 single, 2
  // double, 3 triple click (0 for moves).
  virtual void mouse(MouseType type, Point at, std::uint8_t button, std::int64_t click_state) = 0;
  // A vertical wheel event of `lines` lines, positive up.
  virtual void scroll_lines(std::int32_t lines) = 0;
  // A key going down or up. `flags` are the modifier flags the event carries (Quartz values);
  // systems that track modifier keys themselves may ignore them.
  virtual void key(std::uint16_t mac_keycode, bool down, std::uint64_t flags) = 0;
  // A media key going down or up, by NX key type (0 volume up, 1 volume down, 7 mute,
  // 16 play/pause, 17 next, 18 previous).
  virtual void media_key(std::uint8_t nx_type, bool down) = 0;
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
