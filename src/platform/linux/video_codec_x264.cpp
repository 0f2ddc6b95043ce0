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
// A Fine picture's quantizers are this much lower than x264 makes them for a keyframe. That buys
// less than six steps per doubling would suggest, and eight times the bits is out of reach: no
// quantizer goes below 0, and after a still or slowly changing screen x264 already gives a
// keyframe a low one; and x264's rate control lets one picture exceed its plan by only part of
// the rate buffer, raising the picture's quantizer against the offsets beyond that. Measured at
// 1280 x 720 (bench/sharp_bench): where the buffer has room, 1.2 to 1.9 times the bytes of a plain
// keyframe and 3 to 23 dB more luma PSNR, up to every block at quantizer 0 (62 to 65 dB); where a
// plain keyframe already takes what the rate control allows, the same bytes and -1.2 to +0.7 dB.
// Tried and left: a lower rate factor for the picture changes nothing (a keyframe's quantizer
// follows the recent pictures'); a forced quantizer is pulled back within a few rows, leaving
// bands of unequal quality; a larger rate buffer for one picture lends it nothing and lets the
// next pictures overrun the rate.
constexpr float kFineQuantizerOffset = -18;
// With less of x264's rate buffer full than this share, the offsets would only spend the buffer on
// the picture's top rows and drive the rest to x264's emergency quantizers (a grey picture of 316
// bytes at 1280 x 720 and 0.4 Mbit/s); a Fine picture is then a plain keyframe.
constexpr double kFineLeastBufferShare = 0.25;
constexpr std::size_t kMacroblockSide = 16;

int kilobits(std::int32_t bits_per_second) { return std::max(1, bits_per_second / 1000); }

// x264's rate buffer as x264 counts it: each picture takes its bits out, then one frame's share
// of the rate comes in, up to the buffer's size.
class RateBuffer {
 public:
  explicit RateBuffer(const x264_param_t& param)
      : size_bits_(1000.0 * param.rc.i_vbv_buffer_size),
        frame_bits_(1000.0 * param.rc.i_vbv_max_bitrate * param.i_fps_den / param.i_fps_num),
        fill_bits_(size_bits_ * param.rc.f_vbv_buffer_init) {}

  double share() const { return fill_bits_ / size_bits_; }
  void take(std::size_t bytes) {
    fill_bits_ = std::min(size_bits_, std::max(0.0, fill_bits_ - 8.0 * double(bytes)) + frame_bits_);
  }

 private:
  double size_bits_;
  double frame_bits_;
  double fill_bits_;
};

class X264Session final : public Session {
 public:
  X264Session(x264_t* encoder, std::size_t width, std::size_t height,
              std::vector<std::vector<std::uint8_t>> parameter_sets, const x264_param_t& param)
      : encoder_(encoder), parameter_sets_(std::move(parameter_sets)), width_(width), height_(height), buffer_(param),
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
    if (kind == Kind::Fine && buffer_.share() >= kFineLeastBufferShare) in.prop.quant_offsets = fine_.data();
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0) return Err(std::string("x264_encoder_encode"));
    Picture picture;
    if (bytes == 0 || count == 0) return picture;  // no output: the caller reports it
    buffer_.take(std::size_t(bytes));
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
  RateBuffer buffer_;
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
  x264_encoder_parameters(encoder, &param);  // as x264 settled them, the buffer's start among them
  return std::unique_ptr<Session>(
      std::make_unique<X264Session>(encoder, settings.width, settings.height, std::move(parameter_sets), param));
}

}  // namespace quillmere::video_codec
