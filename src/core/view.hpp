#pragma once
// How one screen view paces and encodes its frames, set per connection.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmere::view {

struct ViewTuning {
  using Duration = std::chrono::milliseconds;

  std::optional<std::uint64_t> budget;           // bytes per second; none = unbudgeted
  std::optional<std::uint32_t> max_side;         // longest side of JPEG frames, pixels
  std::optional<std::uint32_t> motion_max_side;  // longest side of JPEG motion frames
  std::optional<std::uint32_t> h264_max_side;    // longest side of H.264 frames
  Duration min_interval{};                       // least time between two motion frames
  Duration idle_after{};                         // no phone input this long: the view is idle
  Duration pause_after{};                        // further idle time: the view pauses
  std::optional<Duration> idle_interval;         // least time between frames while idle; none
                                                 // switches idle slow-down and pause off
  std::uint32_t h264_bitrate = 0;                // bits per second
  std::uint8_t quality_motion = 0;               // JPEG quality (1..100) of motion frames
  std::uint8_t quality_sharp = 0;                // JPEG quality of sharp frames

  friend bool operator==(const ViewTuning&, const ViewTuning&) = default;
};

}  // namespace quillmere::view
