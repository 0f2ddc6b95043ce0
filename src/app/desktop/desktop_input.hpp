#pragma once
// The desktop's input sink: the phone's pointer, keys, media keys and text as synthetic events
// over the `events` layer, with click counting for double and triple clicks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/view/input.hpp"
#include "platform/events.hpp"
#include "platform/reaper.hpp"

namespace quillmere::desktop_input {

using Clock = std::chrono::steady_clock;

// Clicks closer than this in time and space count as one double or triple click.
inline constexpr auto kMultiClickTime = std::chrono::milliseconds(500);
inline constexpr double kMultiClickDistancePoints = 4.0;
inline constexpr std::int64_t kMaxClickCount = 3;
// A wheel step scrolls this many lines.
inline constexpr std::int32_t kLinesPerStep = 3;

// The buttons held down and the last click, shared by every session.
struct PointerState {
  struct Held {
    std::uint8_t button;
    std::int64_t count;
  };
  struct Click {
    Clock::time_point at;
    events::Point where;
    std::uint8_t button;
    std::int64_t count;
  };
  std::vector<Held> held;  // in the order the buttons went down
  std::optional<Click> last_click;
};

class DesktopInput final : public input::InputSink {
 public:
  // `children` reaps the programs open_url starts; `opener`: that program (the launcher's
  // default when empty); `now`: the clock of click counting.
  DesktopInput(std::shared_ptr<events::Events> events, std::shared_ptr<reaper::Reaper> children,
               std::string opener = {}, std::function<Clock::time_point()> now = Clock::now);

  void move_by(std::int32_t dx, std::int32_t dy) override;
  void button(std::uint8_t button, std::uint8_t action) override;
  void scroll(std::int32_t steps) override;
  void key(std::uint16_t usage, std::uint8_t modifiers, std::uint8_t action) override;
  void media(std::uint16_t usage, std::uint8_t action) override;
  void text(std::string_view text) override;
  void open_url(std::string_view url) override;
  // Whether the opener can be started here.
  bool can_open_url() override;
  void release_all() override;

 private:
  events::Modifiers press_modifiers(std::uint8_t modifier_byte);
  void release_modifiers(std::uint8_t modifier_byte);
  // Presses and/or releases a key without modifiers, by the phone's action.
  void press_alone(events::Usage usage, std::uint8_t action);

  std::shared_ptr<events::Events> events_;
  std::shared_ptr<reaper::Reaper> children_;
  std::string opener_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  PointerState state_;
};

}  // namespace quillmere::desktop_input
