#pragma once
// A real-time H.264 compression session: BGRA pictures in, one compressed picture out for each,
// as length-prefixed NAL units with the stream's parameter sets beside them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillmere::video_codec {

// Every NAL unit of a Picture is behind a big-endian length of this many bytes.
inline constexpr std::size_t kLengthBytes = 4;

struct Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t bitrate = 0;               // bits per second at most
  std::uint32_t frames_per_second = 0;    // expected
  std::uint32_t max_key_interval = 0;     // frames between keyframes at most
};

// One compressed picture, valid until the next call on its session.
struct Picture {
  bool key = false;
  // The sequence and picture parameter sets (SPS first, then PPS), without lengths.
  std::vector<std::span<const std::uint8_t>> parameter_sets;
  // The picture's NAL units, each behind its length.
  std::span<const std::uint8_t> units;
};

// Real time, no frame reordering (each picture comes out of its own call), Main profile.
// Used by one thread at a time; it may move between threads.
class Session {
 public:
  virtual ~Session() = default;
  // Compresses `bgra` (exactly width x height x 4 bytes) shown at `frame` (in frames since the
  // start). Key makes it a keyframe; Fine a keyframe of finer quality as far as the rate leaves
  // room (for a settled screen). Errors name the failing call.
  enum class Kind { Auto, Key, Fine };
  virtual Result<Picture, std::string> encode(std::span<const std::uint8_t> bgra, std::int64_t frame, Kind kind) = 0;

  static Result<std::unique_ptr<Session>, std::string> create(const Settings& settings);
};

}  // namespace quillmere::video_codec
