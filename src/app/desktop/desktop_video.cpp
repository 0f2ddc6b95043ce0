#include "app/desktop/desktop_video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/view/h264.hpp"
#include "base/log.hpp"

namespace quillmere::desktop_video {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::desktop_video"); }

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::int32_t saturated_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

DesktopVideoEncoder::DesktopVideoEncoder(std::unique_ptr<video_codec::Session> session, std::uint32_t width,
                                 std::uint32_t height)
    : session_(std::move(session)), width_(width), height_(height) {}

Result<std::vector<std::uint8_t>, std::string> DesktopVideoEncoder::encode(std::span<const std::uint8_t> pixels,
                                                                       bool force_key, bool sharp) {
  const std::size_t expected = std::size_t{width_} * 4 * height_;
  if (pixels.size() != expected) return Err(fmt::format("그림 크기가 다르다: {} != {}", pixels.size(), expected));
  using Kind = video_codec::Session::Kind;
  const Kind kind = sharp ? Kind::Fine : force_key ? Kind::Key : Kind::Auto;
  const auto frame = static_cast<std::int64_t>(frames_++);
  auto picture = session_->encode(pixels, frame, kind);
  if (!picture.ok()) return Err(std::move(picture.error()));
  if (picture->units.empty()) return Err(std::string("압축 결과가 오지 않았다"));

  std::vector<std::uint8_t> out;
  out.reserve(picture->units.size() + 64);
  if (picture->key) {
    if (picture->parameter_sets.empty()) return Err(std::string("SPS를 읽지 못했다"));
    for (const auto set : picture->parameter_sets) {
      append(out, kStartCode);
      append(out, set);
    }
  }
  const auto units = h264::avcc_to_annexb(picture->units, video_codec::kLengthBytes);
  if (!units) return Err(std::string("압축 결과의 길이가 맞지 않는다"));
  append(out, *units);
  return out;
}

Result<std::unique_ptr<video::VideoEncoder>, std::string> DesktopVideoEncoders::create(std::uint32_t width,
                                                                                   std::uint32_t height,
                                                                                   std::uint32_t bitrate) {
  const std::int32_t rate = saturated_i32(bitrate);
  const video_codec::Settings settings{width, height, rate, kFramesPerSecond, kMaxKeyFrameInterval};
  auto session = video_codec::Session::create(settings);
  if (!session.ok()) return Err(std::move(session.error()));
  return std::unique_ptr<video::VideoEncoder>(
      std::make_unique<DesktopVideoEncoder>(std::move(*session), width, height));
}

bool probe() {
  DesktopVideoEncoders encoders;
  auto made = encoders.create(kProbeSide, kProbeSide, kProbeBitrate);
  if (made.ok()) return true;
  logger()->warn("H.264 압축기를 쓸 수 없어 화면 보기는 JPEG만 쓴다: {}", made.error());
  return false;
}

}  // namespace quillmere::desktop_video
