#include "app/desktop/desktop_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "app/desktop/key_map.hpp"
#include "app/desktop/pointer_bounds.hpp"
#include "base/log.hpp"
#include "platform/launcher.hpp"

namespace quillmere::desktop_input {

namespace {

using events::MouseType;

constexpr std::uint8_t kPress = 0;
constexpr std::uint8_t kDown = 1;
constexpr std::uint8_t kUp = 2;

// Keyboard usages handled before the key map: mute, volume up, volume down, Hangul/English.
constexpr std::uint16_t kUsageMute = 127;
constexpr std::uint16_t kUsageVolumeUp = 128;
constexpr std::uint16_t kUsageVolumeDown = 129;
constexpr std::uint16_t kUsageLang1 = 144;
constexpr std::uint8_t kNxMute = 7;
constexpr std::uint8_t kNxVolumeUp = 0;
constexpr std::uint8_t kNxVolumeDown = 1;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::desktop_input"); }

MouseType down_type(std::uint8_t button) {
  if (button == 0) return MouseType::LeftDown;
  if (button == 1) return MouseType::RightDown;
  return MouseType::OtherDown;
}

MouseType up_type(std::uint8_t button) {
  if (button == 0) return MouseType::LeftUp;
  if (button == 1) return MouseType::RightUp;
  return MouseType::OtherUp;
}

std::int32_t saturating_lines(std::int32_t steps) {
  const std::int64_t lines = std::int64_t{steps} * kLinesPerStep;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(lines, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

DesktopInput::DesktopInput(std::shared_ptr<events::Events> events, std::shared_ptr<reaper::Reaper> children,
                           std::string opener, std::function<Clock::time_point()> now)
    : events_(std::move(events)), children_(std::move(children)), opener_(std::move(opener)), now_(std::move(now)) {}

void DesktopInput::move_by(std::int32_t dx, std::int32_t dy) {
  const events::Point p = events_->pointer();
  const std::vector<screen::Rect> displays = pointer_bounds::rounded(events_->display_bounds());
  const events::Point target = pointer_bounds::move_point(displays, p, {p.x + dx, p.y + dy});
  MouseType type = MouseType::Moved;
  std::uint8_t button = 0;
  std::int64_t clicks = 0;
  {
    std::lock_guard lock(mutex_);
    if (!state_.held.empty()) {
      const PointerState::Held& first = state_.held.front();
      button = std::min<std::uint8_t>(first.button, 2);
      clicks = first.count;
      type = button == 0 ? MouseType::LeftDragged : button == 1 ? MouseType::RightDragged : MouseType::OtherDragged;
    }
  }
  events_->mouse(type, target, button, clicks);
}

void DesktopInput::button(std::uint8_t button, std::uint8_t action) {
  const events::Point p = events_->pointer();
  const auto held_here = [button](const PointerState::Held& h) { return h.button == button; };
  std::unique_lock lock(mutex_);
  if (action == kUp) {
    const auto held = std::find_if(state_.held.begin(), state_.held.end(), held_here);
    const std::int64_t count = held == state_.held.end() ? 1 : held->count;
    std::erase_if(state_.held, held_here);
    lock.unlock();
    events_->mouse(up_type(button), p, button, count);
    return;
  }
  const Clock::time_point now = now_();
  std::int64_t count = 1;
  if (const auto& last = state_.last_click) {
    const bool soon = now - last->at <= kMultiClickTime;
    const bool near = std::hypot(p.x - last->where.x, p.y - last->where.y) <= kMultiClickDistancePoints;
    if (last->button == button && soon && near) count = std::min(last->count + 1, kMaxClickCount);
  }
  state_.last_click = PointerState::Click{now, p, button, count};
  if (action == kDown) {
    std::erase_if(state_.held, held_here);
    state_.held.push_back({button, count});
  }
  lock.unlock();
  events_->mouse(down_type(button), p, button, count);
  if (action == kPress) events_->mouse(up_type(button), p, button, count);
}

void DesktopInput::scroll(std::int32_t steps) { events_->scroll_lines(saturating_lines(steps)); }

std::uint64_t DesktopInput::press_modifiers(std::uint8_t modifiers) {
  std::uint64_t flags = 0;
  for (std::size_t bit = 0; bit < key_map::kModifierKeycodes.size(); ++bit) {
    if (!(modifiers & (1u << bit))) continue;
    flags |= key_map::kModifierKeycodes[bit].flag;
    events_->key(key_map::kModifierKeycodes[bit].keycode, true, flags);
  }
  return flags;
}

void DesktopInput::release_modifiers(std::uint8_t modifiers) {
  for (std::size_t bit = key_map::kModifierKeycodes.size(); bit-- > 0;) {
    if (!(modifiers & (1u << bit))) continue;
    const auto below = static_cast<std::uint8_t>(modifiers & ((1u << bit) - 1));
    events_->key(key_map::kModifierKeycodes[bit].keycode, false, key_map::flags_of(below));
  }
}

void DesktopInput::media_key(std::uint8_t type, std::uint8_t action) {
  if (action != kUp) events_->media_key(type, true);
  if (action != kDown) events_->media_key(type, false);
}

void DesktopInput::key(std::uint16_t usage, std::uint8_t modifiers, std::uint8_t action) {
  if (usage == kUsageMute || usage == kUsageVolumeUp || usage == kUsageVolumeDown) {
    const std::uint8_t type = usage == kUsageMute ? kNxMute : usage == kUsageVolumeUp ? kNxVolumeUp : kNxVolumeDown;
    media_key(type, action);
    return;
  }
  if (usage == kUsageLang1) {
    // The Hangul/English key switches the input source, as Control+Space does.
    if (action == kUp) return;
    events_->key(key_map::kLeftControl, true, key_map::kFlagControl);
    events_->key(key_map::kSpace, true, key_map::kFlagControl);
    events_->key(key_map::kSpace, false, key_map::kFlagControl);
    events_->key(key_map::kLeftControl, false, 0);
    return;
  }
  const std::optional<std::uint16_t> code = key_map::hid_to_mac_keycode(usage);
  if (action == kUp) {
    if (code) events_->key(*code, false, key_map::flags_of(modifiers));
    release_modifiers(modifiers);
    return;
  }
  const std::uint64_t flags = press_modifiers(modifiers);
  if (code) events_->key(*code, true, flags);
  if (action == kDown) return;
  if (code) events_->key(*code, false, flags);
  release_modifiers(modifiers);
}

void DesktopInput::media(std::uint16_t usage, std::uint8_t action) {
  if (const auto type = key_map::media_key_type(usage)) media_key(*type, action == kPress ? kPress : action == kDown ? kDown : kUp);
}

void DesktopInput::text(std::string_view text) {
  for (const key_map::MacTextUnit& unit : key_map::mac_text_units(text)) {
    if (const auto* key = std::get_if<std::uint16_t>(&unit)) {
      events_->key(*key, true, 0);
      events_->key(*key, false, 0);
    } else {
      events_->type_text(std::get<std::u16string>(unit));
    }
  }
}

void DesktopInput::open_url(std::string_view url) {
  const Status<std::string> opened =
      opener_.empty() ? launcher::open(*children_, url) : launcher::open(*children_, url, opener_);
  if (!opened.ok()) logger()->warn("주소를 열지 못함: {}", opened.error());
}

bool DesktopInput::can_open_url() { return opener_.empty() ? launcher::available() : launcher::available(opener_); }

void DesktopInput::release_all() {
  std::vector<PointerState::Held> held;
  {
    std::lock_guard lock(mutex_);
    held = std::exchange(state_.held, {});
  }
  const events::Point p = events_->pointer();
  std::vector<std::uint8_t> released;
  for (const PointerState::Held& h : held) {
    if (std::find(released.begin(), released.end(), h.button) != released.end()) continue;
    released.push_back(h.button);
    events_->mouse(up_type(h.button), p, h.button, h.count);
  }
  events_->release_keys();
}

}  // namespace quillmere::desktop_input
