// Compression with x264 (preset superfast, tuned for zero latency: no lookahead, no B-frames,
// sliced threads), after libyuv's BGRA to I420 conversion. x264 writes the 4-byte lengths
// itself (b_annexb off) and the parameter sets once, which we hand out beside every picture.

#include "platform/video_codec.hpp"

#include <libyuv/convert.h>
#include <x264.h>

#include <algorithm>

namespace quillmere::video_codec {

namespace {

constexpr const char* kPreset = "superfast";
constexpr const char* kTune = "zerolatency";
constexpr const char* kProfile = "main";
// Slices compressed side by side for one picture.
constexpr int kThreads = 4;
// x264's constant rate factor (its default): lower is better and larger.
constexpr float kQuality = 23;
// A Fine picture's quantizers are this much lower than the rate factor makes them: six steps
// double the bits, so 18 gives about eight times the bits. Offsets rather than a changed rate,
// because x264 applies a changed rate one picture late.
constexpr float kFineQuantizerOffset = -18;
constexpr std::size_t kMacroblockSide = 16;

int kilobits(std::int32_t bits_per_second) { return std::max(1, bits_per_second / 1000); }

class X264Session final : public Session {
 public:
  X264Session(x264_t* encoder, std::size_t width, std::size_t height,
              std::vector<std::vector<std::uint8_t>> parameter_sets)
      : encoder_(encoder), parameter_sets_(std::move(parameter_sets)), width_(width), height_(height),
        y_(width_ * height_), u_((width_ / 2) * (height_ / 2)), v_(u_.size()),
        fine_(((width_ + kMacroblockSide - 1) / kMacroblockSide) * ((height_ + kMacroblockSide - 1) / kMacroblockSide),
              kFineQuantizerOffset) {}

  ~X264Session() override { x264_encoder_close(encoder_); }

  Result<Picture, std::string> encode(std::span<const std::uint8_t> bgra, std::int64_t frame, Kind kind) override {
    if (bgra.size() != width_ * height_ * 4) return Err(std::string("picture size"));
    const int w = int(width_), h = int(height_);
    if (libyuv::ARGBToI420(bgra.data(), w * 4, y_.data(), w, u_.data(), w / 2, v_.data(), w / 2, w, h) != 0) {
      return Err(std::string("ARGBToI420"));
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y_.data();
    in.img.plane[1] = u_.data();
    in.img.plane[2] = v_.data();
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = w / 2;
    in.img.i_stride[2] = w / 2;
    in.i_pts = frame;
    in.i_type = kind == Kind::Auto ? X264_TYPE_AUTO : X264_TYPE_IDR;
    if (kind == Kind::Fine) in.prop.quant_offsets = fine_.data();
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0) return Err(std::string("x264_encoder_encode"));
    Picture picture;
    if (bytes == 0 || count == 0) return picture;  // no output: the caller reports it
    picture.key = out.b_keyframe != 0;
    for (const auto& set : parameter_sets_) picture.parameter_sets.emplace_back(set);
    // x264 lays a picture's NAL units out one after another.
    picture.units = std::span<const std::uint8_t>(nals[0].p_payload, std::size_t(bytes));
    return picture;
  }

 private:
  x264_t* encoder_;
  const std::vector<std::vector<std::uint8_t>> parameter_sets_;
  const std::size_t width_;
  const std::size_t height_;
  std::vector<std::uint8_t> y_, u_, v_;
  std::vector<float> fine_;  // one quantizer offset per macroblock
};

}  // namespace

Result<std::unique_ptr<Session>, std::string> Session::create(const Settings& settings) {
  // Checked here: x264_encoder_open leaks what it allocated when it refuses them.
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2) {
    return Err(std::string("x264: odd or empty picture size"));
  }
  x264_param_t param;
  if (x264_param_default_preset(&param, kPreset, kTune) < 0) return Err(std::string("x264_param_default_preset"));
  param.i_log_level = X264_LOG_NONE;
  param.i_threads = kThreads;
  param.i_width = int(settings.width);
  param.i_height = int(settings.height);
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = settings.frames_per_second;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = settings.frames_per_second;
  param.i_keyint_max = int(settings.max_key_interval);
  param.b_repeat_headers = 0;
  param.b_annexb = 0;
  // Constant quality up to the rate, over a buffer of one second. A settled screen costs almost
  // nothing, so the rate goes to the pictures that change; an average-rate target would instead
  // starve the pictures after an expensive one.
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = kQuality;
  param.rc.i_vbv_max_bitrate = kilobits(settings.bitrate);
  param.rc.i_vbv_buffer_size = param.rc.i_vbv_max_bitrate;
  if (x264_param_apply_profile(&param, kProfile) < 0) return Err(std::string("x264_param_apply_profile"));
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) return Err(std::string("x264_encoder_open"));
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) < 0) {
    x264_encoder_close(encoder);
    return Err(std::string("x264_encoder_headers"));
  }
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    const std::uint8_t* unit = nals[i].p_payload + kLengthBytes;
    parameter_sets.emplace_back(unit, unit + (nals[i].i_payload - int(kLengthBytes)));
  }
  return std::unique_ptr<Session>(std::make_unique<X264Session>(encoder, settings.width, settings.height, std::move(parameter_sets)));
}

}  // namespace quillmere::video_codec
