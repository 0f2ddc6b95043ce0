#pragma once
// H.264 streams for the tests and benchmarks: pictures compressed by an encoder into one stream,
// decoded back by ffmpeg, and the decoded luma measured against the luma the encoder was given.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/view/video.hpp"

namespace quillmere::test {

using Luma = std::vector<std::uint8_t>;

struct StreamPicture {
  std::vector<std::uint8_t> bgra;
  bool force_key = false;
  bool sharp = false;
};

struct DecodedStream {
  std::vector<std::vector<std::uint8_t>> pictures;  // each picture's Annex B bytes
  std::vector<Luma> lumas;                          // each picture's luma plane as ffmpeg decodes it
  std::string error;                                // empty when all went well
};

// Compresses `pictures` of width x height with `encoder`, in order, and decodes the stream.
DecodedStream compress_and_decode(video::VideoEncoder& encoder, std::span<const StreamPicture> pictures,
                                  std::uint32_t width, std::uint32_t height);
// The luma plane of a BGRA picture as the H.264 encoder converts it (libyuv, BT.601).
Luma luma_of(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
// The peak signal-to-noise ratio of `decoded` against `source` in dB; 99 when they are equal.
double psnr(std::span<const std::uint8_t> source, std::span<const std::uint8_t> decoded);

}  // namespace quillmere::test
