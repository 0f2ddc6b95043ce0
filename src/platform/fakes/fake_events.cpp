#include "platform/fakes/fake_events.hpp"

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "proto/utf8.hpp"

namespace quillmere::events {

FakeEvents::FakeEvents(Point at, std::vector<Bounds> displays) : pointer_(at), displays_(std::move(displays)) {}

Point FakeEvents::pointer() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::vector<Bounds> FakeEvents::display_bounds() {
  std::lock_guard lock(mutex_);
  return displays_;
}

void FakeEvents::mouse(MouseType type, Point at, std::uint8_t button, std::int64_t click_state) {
  set_pointer(at);
  write(fmt::format("mouse {} {},{} b{} c{}", static_cast<int>(type), at.x, at.y, button, click_state));
}

void FakeEvents::scroll_lines(std::int32_t lines) { write(fmt::format("scroll {}", lines)); }

void FakeEvents::key(std::uint16_t mac_keycode, bool down, std::uint64_t flags) {
  write(fmt::format("key {} {} {:x}", mac_keycode, down ? "down" : "up", flags));
}

void FakeEvents::media_key(std::uint8_t nx_type, bool down) {
  write(fmt::format("media {} {}", nx_type, down ? "down" : "up"));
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
