#pragma once
// The H.264 encoder interfaces the view task works against.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillmere::video {

// One H.264 stream of a fixed picture size. Owned by one view; moves between the view task and
// the blocking pool, so it must not be tied to a thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes one BGRA picture of exactly the encoder's width x height into an Annex B stream
  // (every NAL unit behind 00 00 00 01, parameter sets in front of every keyframe). force_key
  // demands a keyframe; sharp marks a settled screen, which may get more bits. Errors are texts.
  virtual Result<std::vector<std::uint8_t>, std::string> encode(
      std::span<const std::uint8_t> pixels, bool force_key, bool sharp) = 0;
};

// Makes encoders. Present only when the encoder's start-up probe succeeded. Held in shared
// ownership, usable from any thread.
class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  // An encoder for even sizes of at least 2, at a target bit rate in bits per second.
  virtual Result<std::unique_ptr<VideoEncoder>, std::string> create(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t bitrate) = 0;
};

}  // namespace quillmere::video
