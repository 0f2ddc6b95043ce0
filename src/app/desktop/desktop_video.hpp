#pragma once
// The desktop's H.264 encoders over the `video_codec` layer: one compressed picture per call
// as an Annex B stream, parameter sets in front of every keyframe; a settled ("sharp") picture
// becomes a keyframe of finer quality as far as the rate leaves room (at 1280 x 720: 1.2 to 1.9
// times the bytes of a plain keyframe and 3 to 23 dB more, bench/sharp_bench).

#include <cstdint>
#include <memory>

#include "core/view/video.hpp"
#include "platform/video_codec.hpp"

namespace quillmere::desktop_video {

inline constexpr std::uint32_t kMaxKeyFrameInterval = 3600;  // frames
inline constexpr std::uint32_t kFramesPerSecond = 25;
// The picture the start-up probe asks an encoder for.
inline constexpr std::uint32_t kProbeSide = 64;
inline constexpr std::uint32_t kProbeBitrate = 500'000;  // bits per second

class DesktopVideoEncoder final : public video::VideoEncoder {
 public:
  DesktopVideoEncoder(std::unique_ptr<video_codec::Session> session, std::uint32_t width, std::uint32_t height);

  Result<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels, bool force_key,
                                                        bool sharp) override;

 private:
  std::unique_ptr<video_codec::Session> session_;
  std::uint64_t frames_ = 0;  // the next picture's presentation time, in frames
  std::uint32_t width_;
  std::uint32_t height_;
};

// No state; usable from any thread.
class DesktopVideoEncoders final : public video::VideoEncoderFactory {
 public:
  Result<std::unique_ptr<video::VideoEncoder>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t bitrate) override;
};

// Whether an encoder can be made here; logs a warning when not.
bool probe();

}  // namespace quillmere::desktop_video
