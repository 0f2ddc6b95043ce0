#pragma once
// A failure that repeats while it lasts (a port that stays taken, a relay out of reach, a screen
// that cannot be captured), logged as a reader wants it: when it starts, then at most once per
// quiet period while it lasts with the count of the times left out, and once when it clears.
// A failure with another key than the one last logged is news and is logged at once.
//
// Pure: the caller gives the current instant and writes the lines. Not thread-safe; each loop
// that retries holds its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::rt::repeat_log {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::minutes kQuietFor{10};

class RepeatLog {
 public:
  RepeatLog() = default;
  explicit RepeatLog(Clock::duration quiet_for) : quiet_for_(quiet_for) {}

  // One more failure at `now`; `key` tells which failure it is. A line is due for the first,
  // for one whose key differs from the failure last logged, and for the first once `quiet_for`
  // has passed since the last line: the value is then the number of times the same failure came
  // since that line without one (0 for a new failure). None: no line now.
  std::optional<std::uint32_t> failed(Clock::time_point now, std::string_view key);
  // The failure is over. True once, when a failure had been logged: its end is worth a line.
  bool cleared();
  bool failing() const { return key_.has_value(); }

 private:
  Clock::duration quiet_for_ = kQuietFor;
  std::optional<std::string> key_;  // the failure last logged, while it lasts
  Clock::time_point logged_at_{};
  std::uint32_t left_out_ = 0;
};

// The tail of a line for a failure that came `left_out` more times since its last line:
// " (그동안 N번 더)", or nothing for 0.
std::string left_out_tail(std::uint32_t left_out);

}  // namespace quillmere::rt::repeat_log
