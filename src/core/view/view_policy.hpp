#pragma once
// Which screen samples of a view become frames: change detection on a cheap signature, a least
// interval between motion frames, one sharp frame once the picture has been still for 300 ms,
// a byte budget as a token bucket, and (where the tuning asks for it) a slow-down and a pause
// while the phone sends no input. Pure state on instants given by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/view/view.hpp"

namespace quillmere::view_policy {

using Clock = view::Clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// A still picture gets its sharp frame this long after its last change.
inline constexpr Duration kSettleTime = std::chrono::milliseconds(300);
// Refill time counted at most, in microseconds (10 s).
inline constexpr std::int64_t kMaxRefillMicros = 10'000'000;
// The largest bucket, whatever the budget.
inline constexpr std::int64_t kMaxTokens = (std::int64_t{1} << 62) - 1;

enum class Decision : std::uint8_t { Motion = 0, Sharp = 1, Skip = 2 };

// A captured sample: the pointer position and the pixels' signature.
struct Sample {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t signature = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// XXH3 (64 bits) over every byte: any change of any pixel changes it but by chance (2^-64).
std::uint64_t sample_hash(std::span<const std::uint8_t> bytes);

struct ViewPolicy {
  std::optional<std::uint64_t> budget;  // bytes per second
  std::optional<Sample> last_sample;
  std::optional<Sample> last_sent;  // the sample of the last frame decided for
  Duration min_interval{};
  std::optional<Instant> last_sent_at;
  std::optional<Instant> changed_at;  // when the last sample began to differ
  std::optional<Instant> last_input;  // the phone's last input, or the view's start
  std::optional<Instant> refilled_at;
  Duration idle_after{};
  Duration pause_after{};
  std::optional<Duration> idle_interval;  // none: no slow-down, no pause
  std::int64_t tokens = 0;                // bytes that may still be sent; may go negative
  std::uint32_t budget_skips = 0;
  std::uint32_t idle_samples = 0;
  std::uint32_t paused_skips = 0;
  bool sharp_sent = false;  // the current still picture went out sharp
  bool paused = false;      // paused for lack of input

  // A full bucket, nothing seen yet.
  static ViewPolicy for_tuning(const view::ViewTuning& tuning);

  // Whether to capture now: false only while paused for lack of input.
  bool wants_capture(Instant now) const;
  Decision decide(Instant now, std::int32_t x, std::int32_t y, std::uint64_t signature);
  // Starts afresh (new view parameters, a picture back after capture errors); the bucket and
  // the counters are kept.
  void restart(Instant now);
  // The last frame was not delivered: the same picture is tried again.
  void forget_sent();
  // A frame of `bytes` was queued.
  void charge(std::size_t bytes);
  // A newer phone input instant.
  void note_input(Instant at);
};

}  // namespace quillmere::view_policy
