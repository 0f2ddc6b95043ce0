#pragma once
// The input-injection interface: one call per input message of the active phone, in arrival
// order. Values (buttons, actions, HID usages and modifier bits) are the wire protocol's.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::input {

// Held in shared ownership. No operation reports a result; each is complete when it returns.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Moves the pointer relative to where it is, in points.
  virtual void move_by(std::int32_t dx, std::int32_t dy) = 0;
  // Presses and/or releases a mouse button (0 left, 1 right, 2 middle; action 0 press, 1 down,
  // 2 up).
  virtual void button(std::uint8_t button, std::uint8_t action) = 0;
  // Turns the vertical wheel.
  virtual void scroll(std::int32_t steps) = 0;
  // Presses and/or releases a key by its HID keyboard usage, with the HID modifier byte.
  virtual void key(std::uint16_t usage, std::uint8_t modifiers, std::uint8_t action) = 0;
  // Presses and/or releases a media key by its HID consumer usage.
  virtual void media(std::uint16_t usage, std::uint8_t action) = 0;
  // Types UTF-8 text.
  virtual void text(std::string_view text) = 0;
  // Opens a web address in the default browser.
  virtual void open_url(std::string_view url) = 0;
  // Whether open_url works here.
  virtual bool can_open_url() = 0;
  // Releases every key and button still held down (called when the phone's session ends, so
  // nothing stays pressed and repeats).
  virtual void release_all() = 0;
};

// The web address that an app word of "open_app" opens: the home page of that video service;
// none for any other word. open_url is only ever called with one of these.
std::optional<std::string_view> app_url(std::string_view app);

}  // namespace quillmere::input
