/*
 * Describes the messages that control a screen view and carry mouse, keyboard, media and text
 * input. The view messages carry an id, optional in ViewState, while the input messages have none.
 * Each struct's tag and fields() tuple drive both encoding and decoding, so a member that is not
 * listed in fields() would not travel. Integer widths double as the wire limits, since a number
 * outside the member's type is rejected.
 */
#pragma once
// Screen-view and input kinds.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/record.hpp"

namespace quillmere::message {

// Has its own text table at the end, in the same order: Unavailable has value 2 and names[2] is
// "unavailable".
enum class ViewStateKind { Streaming, Denied, Unavailable, Stopped };
// The value set of mouse buttons. It shares its name with the "mouse_button" kind, so in C++ the
// kind is `MouseButton` and the value set is `Button`.
enum class Button { Left, Right, Middle };
// Shared by MouseButton, Key and Media, so a value added here becomes valid in all three.
// "release" is not a known text; the opposite of Down is Up.
enum class InputAction { Press, Down, Up };

struct ViewStart {
  static constexpr std::string_view tag = "view_start";
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // An 8-bit value, so "zoom":256 is refused. It is also required: a view_start without it does
  // not decode.
  std::uint8_t zoom = 0;
  // Unset and 0 are different values here, both in comparison and in the text, where an unset
  // value is left out.
  std::optional<std::uint16_t> cursor_min;
  std::optional<std::string> codec;
  static constexpr auto fields() {
    using namespace record;
    // With both optionals unset the text ends after zoom:
    // {"type":"view_start","id":1,"width":2,"height":3,"zoom":4}. When given, cursorMin comes
    // before codec.
    return std::tuple{required("id", &ViewStart::id),         required("width", &ViewStart::width),
                      required("height", &ViewStart::height), required("zoom", &ViewStart::zoom),
                      record::optional("cursorMin", &ViewStart::cursor_min),
                      record::optional("codec", &ViewStart::codec)};
  }
  friend bool operator==(const ViewStart&, const ViewStart&) = default;
};

struct ViewStop {
  static constexpr std::string_view tag = "view_stop";
  std::uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{record::required("id", &ViewStop::id)}; }
  friend bool operator==(const ViewStop&, const ViewStop&) = default;
};

struct ViewState {
  static constexpr std::string_view tag = "view_state";
  // Optional because a state may be sent without an id to refer to.
  std::optional<std::uint64_t> id;
  ViewStateKind state = ViewStateKind::Stopped;
  static constexpr auto fields() {
    using namespace record;
    // An unset id is written as "id":null and not dropped, so the member is present in each
    // encoded view_state. Reading treats null as unset.
    return std::tuple{null_when_absent("id", &ViewState::id), required("state", &ViewState::state)};
  }
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

struct MouseMove {
  static constexpr std::string_view tag = "mouse_move";
  // Signed, with the full 32-bit range valid in both directions, so code that negates or sums
  // these values has to allow for INT32_MIN.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("dx", &MouseMove::dx), required("dy", &MouseMove::dy)};
  }
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

struct MouseButton {
  static constexpr std::string_view tag = "mouse_button";
  Button button = Button::Left;
  InputAction action = InputAction::Press;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("button", &MouseButton::button),
                      required("action", &MouseButton::action)};
  }
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

struct MouseScroll {
  static constexpr std::string_view tag = "mouse_scroll";
  // Signed 32-bit: -2147483648 is accepted, 2147483648 is not, and the spelling -0 is refused.
  std::int32_t steps = 0;
  static constexpr auto fields() { return std::tuple{record::required("steps", &MouseScroll::steps)}; }
  friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};

struct Key {
  static constexpr std::string_view tag = "key";
  // The 16-bit width caps usage at 65535 and the 8-bit width caps modifiers at 255. Both are
  // required, so a key without modifiers must still send 0.
  std::uint16_t usage = 0;
  std::uint8_t modifiers = 0;
  InputAction action = InputAction::Press;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("usage", &Key::usage), required("modifiers", &Key::modifiers),
                      required("action", &Key::action)};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct Media {
  static constexpr std::string_view tag = "media";
  // Same width as in Key but with no modifiers member; a "modifiers" sent here would be ignored as
  // undeclared.
  std::uint16_t usage = 0;
  InputAction action = InputAction::Press;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("usage", &Media::usage), required("action", &Media::action)};
  }
  friend bool operator==(const Media&, const Media&) = default;
};

struct Text {
  static constexpr std::string_view tag = "text";
  std::string text;
  static constexpr auto fields() { return std::tuple{record::required("text", &Text::text)}; }
  friend bool operator==(const Text&, const Text&) = default;
};

struct OpenApp {
  static constexpr std::string_view tag = "open_app";
  // Free text at this level: decoding checks only that it is a string, so an unknown name has to
  // be handled by whoever acts on the message.
  std::string app;
  static constexpr auto fields() { return std::tuple{record::required("app", &OpenApp::app)}; }
  friend bool operator==(const OpenApp&, const OpenApp&) = default;
};

}  // namespace quillmere::message

namespace quillmere::record {
template <>
struct ValueNames<message::ViewStateKind> {
  static constexpr std::array<std::string_view, 4> names{"streaming", "denied", "unavailable",
                                                         "stopped"};
};
// Exact lower-case texts; "Left" and "back" are both refused.
template <>
struct ValueNames<message::Button> {
  static constexpr std::array<std::string_view, 3> names{"left", "right", "middle"};
};
// Must keep the order Press, Down, Up: a swapped pair would still compile, but a Down would then
// be written as "up".
template <>
struct ValueNames<message::InputAction> {
  static constexpr std::array<std::string_view, 3> names{"press", "down", "up"};
};
}  // namespace quillmere::record
