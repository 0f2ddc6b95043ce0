#include "platform/fakes/fake_events.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/utf16.hpp"
#include "proto/utf8.hpp"

namespace quillmere::events {

namespace {

std::string_view name_of(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
  }
  return "?";
}

std::string_view name_of(Press press) { return press == Press::Down ? "down" : "up"; }

std::string names_of(Modifiers modifiers) {
  constexpr std::pair<Modifiers, std::string_view> kNames[] = {
      {Modifiers::Control, "control"}, {Modifiers::Shift, "shift"}, {Modifiers::Alt, "alt"}, {Modifiers::Super, "super"}};
  std::string names;
  for (const auto& [modifier, name] : kNames) {
    if (!has(modifiers, modifier)) continue;
    if (!names.empty()) names += '+';
    names += name;
  }
  return names.empty() ? "-" : names;
}

}  // namespace

FakeEvents::FakeEvents(Point at, std::vector<Bounds> displays) : pointer_(at), displays_(std::move(displays)) {}

Point FakeEvents::pointer() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::vector<Bounds> FakeEvents::display_bounds() {
  std::lock_guard lock(mutex_);
  return displays_;
}

void FakeEvents::move_pointer(Point at, std::optional<Drag> drag) {
  set_pointer(at);
  std::string line = fmt::format("move {},{}", at.x, at.y);
  if (drag) line += fmt::format(" drag {} c{}", name_of(drag->button), drag->clicks);
  write(std::move(line));
}

void FakeEvents::button(MouseButton button, Press press, Point at, std::int64_t clicks) {
  set_pointer(at);
  write(fmt::format("button {} {} {},{} c{}", name_of(button), name_of(press), at.x, at.y, clicks));
}

void FakeEvents::scroll_lines(std::int32_t lines) { write(fmt::format("scroll {}", lines)); }

void FakeEvents::key(Usage usage, Press press, Modifiers modifiers) {
  const std::string_view page = usage.page == UsagePage::Keyboard ? "keyboard" : "consumer";
  write(fmt::format("key {}:{:#04x} {} {}", page, usage.id, name_of(press), names_of(modifiers)));
}

void FakeEvents::type_text(std::u16string_view units) {
  std::string utf8_text;
  for (const char32_t cp : utf16::code_points(units)) utf8::append(utf8_text, cp);
  write("text " + utf8_text);
}

void FakeEvents::release_keys() { write("release keys"); }

void FakeEvents::set_pointer(Point at) {
  std::lock_guard lock(mutex_);
  pointer_ = at;
}

std::vector<std::string> FakeEvents::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

void FakeEvents::write(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

}  // namespace quillmere::events
