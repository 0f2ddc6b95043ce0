/*
 * Checks an encoder from end to end: its output for each picture is appended to one temporary
 * file, ffmpeg decodes that file to raw planes through a pipe, and the planes are cut apart by
 * size. Callers can then compare a decoded plane with the source's own luma by signal-to-noise
 * ratio. The temporary folder lives as long as the call, so only the returned vectors remain.
 */
#include "support/h264_stream.hpp"

#include <libyuv/convert.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace quillmere::test {

namespace {

// The luma planes of every picture ffmpeg decodes from the Annex B stream at `stream`, in order;
// empty when ffmpeg fails.
std::vector<Luma> decoded_lumas(const std::filesystem::path& stream, std::uint32_t width, std::uint32_t height) {
  // The raw pictures arrive back to back with no headers, so their size must be worked out from
  // width and height.
  const std::string command = "ffmpeg -v error -nostdin -i '" + stream.string() + "' -f rawvideo -pix_fmt yuv420p -";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::uint8_t> raw;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) raw.insert(raw.end(), buffer, buffer + n);
  if (::pclose(pipe) != 0) return {};
  const std::size_t luma = std::size_t{width} * height;
  // Each chroma plane is half the size both ways, rounded up: 5 x 3 has 15 luma bytes and two
  // planes of 3 x 2, so 27 in all.
  const std::size_t picture = luma + 2 * std::size_t{(width + 1) / 2} * ((height + 1) / 2);
  std::vector<Luma> lumas;
  // Copies the luma and steps over the chroma; an incomplete picture at the end is left out.
  for (std::size_t at = 0; at + picture <= raw.size(); at += picture) lumas.emplace_back(&raw[at], &raw[at] + luma);
  return lumas;
}

}  // namespace

DecodedStream compress_and_decode(video::VideoEncoder& encoder, std::span<const StreamPicture> pictures,
                                  std::uint32_t width, std::uint32_t height) {
  DecodedStream out;
  TempDir dir("h264");
  const auto path = dir.path() / "stream.h264";
  std::ofstream file(path, std::ios::binary);
  for (const StreamPicture& picture : pictures) {
    auto bytes = encoder.encode(picture.bgra, picture.force_key, picture.sharp);
    if (!bytes.ok()) {
      // Only finished pictures are in the list, so its size is the index, from 0, of the one that
      // failed.
      out.error = "picture " + std::to_string(out.pictures.size()) + ": " + bytes.error();
      return out;
    }
    file.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    out.pictures.push_back(std::move(*bytes));
  }
  // Buffered bytes must reach the file before ffmpeg opens it, or the last pictures could be
  // missing.
  file.close();
  out.lumas = decoded_lumas(path, width, height);
  if (out.lumas.size() != pictures.size()) {
    out.error =
        "ffmpeg decoded " + std::to_string(out.lumas.size()) + " of " + std::to_string(pictures.size()) + " pictures";
  }
  return out;
}

Luma luma_of(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const int w = int(width), h = int(height);
  Luma y(std::size_t{width} * height);
  std::vector<std::uint8_t> u(std::size_t{(width + 1) / 2} * ((height + 1) / 2)), v(u.size());
  // libyuv's ARGB is B, G, R, A in memory, which matches the input; the chroma planes are needed
  // for the call and then dropped.
  libyuv::ARGBToI420(bgra.data(), w * 4, y.data(), w, u.data(), (w + 1) / 2, v.data(), (w + 1) / 2, w, h);
  return y;
}

double psnr(std::span<const std::uint8_t> source, std::span<const std::uint8_t> decoded) {
  double squares = 0;
  for (std::size_t i = 0; i < source.size() && i < decoded.size(); ++i) {
    const double d = double(source[i]) - double(decoded[i]);
    squares += d * d;
  }
  // Equal planes would divide by zero below, so they get a fixed value.
  if (squares == 0 || source.empty()) return 99;
  // Four samples each off by 1 give a sum of 4, so 10 * log10(65025 * 4 / 4), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * double(source.size()) / squares);
}

}  // namespace quillmere::test
