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

using events::MouseButton;
using events::Press;
using events::Usage;

constexpr std::uint8_t kPress = 0;
constexpr std::uint8_t kDown = 1;
constexpr std::uint8_t kUp = 2;

// Keyboard usages the sink handles on their own: mute, volume up, volume down, Hangul/English.
constexpr std::uint16_t kUsageMute = 127;
constexpr std::uint16_t kUsageVolumeUp = 128;
constexpr std::uint16_t kUsageVolumeDown = 129;
constexpr std::uint16_t kUsageLang1 = 144;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::desktop_input"); }

// The phone's button numbers: 0 left, 1 right, any other the middle button.
MouseButton mouse_button(std::uint8_t button) {
  if (button == 0) return MouseButton::Left;
  if (button == 1) return MouseButton::Right;
  return MouseButton::Middle;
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
  std::optional<events::Drag> drag;
  {
    std::lock_guard lock(mutex_);
    if (!state_.held.empty()) drag = events::Drag{mouse_button(state_.held.front().button), state_.held.front().count};
  }
  events_->move_pointer(target, drag);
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
    events_->button(mouse_button(button), Press::Up, p, count);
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
  events_->button(mouse_button(button), Press::Down, p, count);
  if (action == kPress) events_->button(mouse_button(button), Press::Up, p, count);
}

void DesktopInput::scroll(std::int32_t steps) { events_->scroll_lines(saturating_lines(steps)); }

events::Modifiers DesktopInput::press_modifiers(std::uint8_t modifier_byte) {
  events::Modifiers modifiers = events::kNoModifiers;
  for (std::size_t bit = 0; bit < key_map::kModifierKeys.size(); ++bit) {
    if (!(modifier_byte & (1u << bit))) continue;
    modifiers |= key_map::kModifierKeys[bit].modifier;
    events_->key(key_map::kModifierKeys[bit].usage, Press::Down, modifiers);
  }
  return modifiers;
}

void DesktopInput::release_modifiers(std::uint8_t modifier_byte) {
  for (std::size_t bit = key_map::kModifierKeys.size(); bit-- > 0;) {
    if (!(modifier_byte & (1u << bit))) continue;
    const auto below = static_cast<std::uint8_t>(modifier_byte & ((1u << bit) - 1));
    events_->key(key_map::kModifierKeys[bit].usage, Press::Up, key_map::modifiers_of(below));
  }
}

void DesktopInput::press_alone(Usage usage, std::uint8_t action) {
  if (action != kUp) events_->key(usage, Press::Down, events::kNoModifiers);
  if (action != kDown) events_->key(usage, Press::Up, events::kNoModifiers);
}

void DesktopInput::key(std::uint16_t usage, std::uint8_t modifier_byte, std::uint8_t action) {
  if (usage == kUsageMute || usage == kUsageVolumeUp || usage == kUsageVolumeDown) {
    // The keyboard's volume keys work as media keys, without modifiers.
    press_alone(key_map::keyboard(usage), action);
    return;
  }
  if (usage == kUsageLang1) {
    // The Hangul/English key switches the input source, as Control+Space does.
    if (action == kUp) return;
    events_->key(key_map::kLeftControl, Press::Down, events::Modifiers::Control);
    events_->key(key_map::kSpace, Press::Down, events::Modifiers::Control);
    events_->key(key_map::kSpace, Press::Up, events::Modifiers::Control);
    events_->key(key_map::kLeftControl, Press::Up, events::kNoModifiers);
    return;
  }
  // Modifier keys come in the modifier byte; their own usages press nothing more.
  std::optional<Usage> pressed;
  if (!key_map::is_modifier_key(usage)) pressed = key_map::keyboard(usage);
  if (action == kUp) {
    if (pressed) events_->key(*pressed, Press::Up, key_map::modifiers_of(modifier_byte));
    release_modifiers(modifier_byte);
    return;
  }
  const events::Modifiers modifiers = press_modifiers(modifier_byte);
  if (pressed) events_->key(*pressed, Press::Down, modifiers);
  if (action == kDown) return;
  if (pressed) events_->key(*pressed, Press::Up, modifiers);
  release_modifiers(modifier_byte);
}

void DesktopInput::media(std::uint16_t usage, std::uint8_t action) {
  press_alone({events::UsagePage::Consumer, usage}, action == kPress ? kPress : action == kDown ? kDown : kUp);
}

void DesktopInput::text(std::string_view text) {
  for (const key_map::TextUnit& unit : key_map::text_units(text)) {
    if (const auto* key = std::get_if<Usage>(&unit)) {
      press_alone(*key, kPress);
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
    events_->button(mouse_button(h.button), Press::Up, p, h.count);
  }
  events_->release_keys();
}

}  // namespace quillmere::desktop_input
