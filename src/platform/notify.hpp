#pragma once
// Desktop notifications: the notifier program, the fallback to a window when it cannot start,
// and the rate limits of repeated notices. The limits take "now" and are used on one thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/reaper.hpp"

namespace quillmere::notify {

using Clock = std::chrono::steady_clock;

// Posts a notification through notify-send (argv, no shell). True when the notifier started;
// whether the desktop showed it is not checked. Returns without waiting; `children` reaps the
// notifier.
bool tray_toast(reaper::Reaper& children, std::string_view title, std::string_view text);

// Posts a notification and waits for the notifier to end, for a process about to exit (which
// reaps no children). True when the notification server took it; the notifier's complaints
// are not shown.
bool toast_and_wait(std::string_view title, std::string_view text);

// Posts a notification; when that fails, hands the text to `window` instead.
template <class Toast, class Window>
void toast_or_window(std::string_view title, std::string_view text, Toast&& toast, Window&& window) {
  if (!toast(title, text)) window(text);
}

// The outside-connection notice: the same key again within a minute of the last shown notice
// is not shown.
class RemoteNotices {
 public:
  static constexpr std::chrono::seconds kRepeatWindow{60};
  bool should_show(std::string_view key, Clock::time_point now);

 private:
  std::optional<std::pair<std::string, Clock::time_point>> last_;
};

// The relay name-conflict notice: at most once per ten minutes.
class SeatTakenNotices {
 public:
  static constexpr std::chrono::seconds kRepeatWindow{600};
  bool should_show(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace quillmere::notify
