#include "platform/fakes/fake_events.hpp"

#include <fmt/format.h>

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
  // Test texts are written as UTF-8 (surrogate pairs joined).
  std::string utf8;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < units.size()) cp = 0x10000 + ((cp - 0xd800) << 10) + (units[++i] - 0xdc00);
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xc0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xe0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      utf8 += static_cast<char>(0xf0 | (cp >> 18));
      utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  write("text " + utf8);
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
