/*
 * Turns icon files into the pictures the tray shows and works out which one is due. Loading reads
 * the ICO directory, picks an entry by width, lets Qt decode it to RGBA, tints copies for
 * outside-home connections and cuts each picture into animation frames. The result is an Icons
 * object whose state, outside-home flag and frame counter select a picture with no further
 * decoding. The animation clock holds just a deadline and moves the counter through the tray's
 * next_frame. Loading and selecting number the picture sets by the same rule, so the two must
 * change together.
 */
#include "app/tray/tray_icon.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere::tray_icon {
namespace {

constexpr std::size_t kIcoHeaderBytes = 6;
constexpr std::size_t kIcoEntryBytes = 16;
// The directory stores a width in one byte, so 256 does not fit and is written as 0.
constexpr std::uint32_t kZeroMeansWidth = 256;
constexpr int kGreyChroma = 20;  // below this spread of red, green and blue a pixel is grey
constexpr std::array<float, 3> kOrange = {251.0F, 140.0F, 0.0F};
constexpr float kFullSaturation = 0.7F;
constexpr float kFullBrightness = 140.0F;
constexpr float kBadgeDim = 0.45F;    // frame 0
constexpr float kBadgeHalf = 0.72F;   // frame 1
// The split, centre and radius are fractions of the picture's sides, so the same numbers cut every
// icon size.
constexpr float kSplitX = 0.565F;     // the waves and the badge lie right of this
constexpr float kSplitY = 0.49F;      // the waves above, the badge below
constexpr float kWaveX = 0.617F;      // the waves' centre
constexpr float kWaveY = 0.414F;
constexpr float kNearRadius = 0.245F;

// Reads little-endian, whatever the host's byte order. The caller must have checked that at + 1
// lies inside the span.
std::uint32_t u16_at(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return u16_at(b, at) | u16_at(b, at + 2) << 16;
}

std::uint8_t rounded(float value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0F, 255.0F)); }

// Widened before multiplying, so that large sides do not wrap in 32 bits.
bool matches(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
  return pixels.size() == static_cast<std::size_t>(width) * height * 4;
}

// Alpha is left alone, so a dimmed pixel gets darker but no more transparent: 200 at 0.45 becomes
// 90.
void scale_colour(std::uint8_t* pixel, float factor) {
  for (int i = 0; i < 3; ++i) pixel[i] = rounded(static_cast<float>(pixel[i]) * factor);
}

}  // namespace

std::optional<std::size_t> choose_entry(const std::vector<std::uint32_t>& widths, std::uint32_t wanted) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (!best) {
      best = i;
      continue;
    }
    const std::uint32_t current = widths[*best];
    const bool fits = widths[i] >= wanted;
    const bool current_fits = current >= wanted;
    // Fitting outranks closeness: for a wanted 16, a width of 64 replaces 12 although 12 is
    // nearer.
    if (fits != current_fits) {
      if (fits) best = i;
      continue;
    }
    const auto distance = [wanted](std::uint32_t w) { return w > wanted ? w - wanted : wanted - w; };
    // Among widths that fit, the nearest is the smallest; among narrower ones, the widest. The
    // strict comparison keeps the earlier of equals.
    if (distance(widths[i]) < distance(current)) best = i;
  }
  return best;
}

Result<std::vector<std::uint32_t>, std::string> ico_widths(std::span<const std::uint8_t> ico) {
  // The type field is 1 for icons and 2 for cursors. The length test must come first, because
  // u16_at does not check bounds.
  if (ico.size() < kIcoHeaderBytes || u16_at(ico, 0) != 0 || u16_at(ico, 2) != 1) {
    return Err(std::string("not an icon file"));
  }
  const std::size_t count = u16_at(ico, 4);
  if (ico.size() < kIcoHeaderBytes + count * kIcoEntryBytes) return Err(std::string("icon directory cut short"));
  std::vector<std::uint32_t> widths;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kIcoHeaderBytes + i * kIcoEntryBytes;
    const std::size_t bytes = u32_at(ico, at + 8);
    const std::size_t offset = u32_at(ico, at + 12);
    // Comparing with the room left after offset avoids a sum that could wrap where size_t has 32
    // bits. The subtraction relies on offset having been tested first.
    if (bytes == 0 || offset > ico.size() || bytes > ico.size() - offset) {
      return Err(std::string("icon entry outside the file"));
    }
    widths.push_back(ico[at] == 0 ? kZeroMeansWidth : ico[at]);
  }
  return widths;
}

Result<Rgba, std::string> decode_icon(std::span<const std::uint8_t> ico, std::uint32_t wanted) {
  auto widths = ico_widths(ico);
  if (!widths.ok()) return Err(widths.error());
  const auto chosen = choose_entry(*widths, wanted);
  // Reached when the directory counts 0 entries, which ico_widths accepts.
  if (!chosen) return Err(std::string("empty icon"));

  // The buffer refers to this array and the reader to the buffer, so both must stay alive until
  // the read is done.
  QByteArray bytes(reinterpret_cast<const char*>(ico.data()), static_cast<qsizetype>(ico.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  if (!reader.jumpToImage(static_cast<int>(*chosen))) return Err(reader.errorString().toStdString());
  const QImage read = reader.read();
  if (read.isNull()) return Err(reader.errorString().toStdString());
  const QImage image = read.convertToFormat(QImage::Format_RGBA8888);

  Rgba out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
  // Each row is found through constScanLine, so the copy does not depend on how QImage spaces its
  // lines.
  for (std::uint32_t row = 0; row < out.height; ++row) {
    std::memcpy(out.pixels.data() + row * row_bytes, image.constScanLine(static_cast<int>(row)), row_bytes);
  }
  return out;
}

std::vector<std::uint8_t> remote_tint(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                      std::uint32_t height) {
  std::vector<std::uint8_t> out = pixels;
  if (out.empty() || !matches(out, width, height)) return out;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    std::uint8_t* p = out.data() + i;
    if (p[3] == 0) continue;
    const int mx = std::max({p[0], p[1], p[2]});
    const int mn = std::min({p[0], p[1], p[2]});
    const int chroma = mx - mn;
    // This also keeps the division below defined: a chroma of 20 or more means mx is at least 20.
    if (chroma < kGreyChroma) continue;
    // Example: (0, 35, 70) has mx 70 and chroma 70, so s is capped at 1, v is 0.5 and base is 0,
    // giving (126, 70, 0).
    const float s = std::min(static_cast<float>(chroma) / static_cast<float>(mx) / kFullSaturation, 1.0F);
    const float v = std::min(static_cast<float>(mx) / kFullBrightness, 1.0F);
    const float base = (1.0F - s) * static_cast<float>(mx);
    for (int c = 0; c < 3; ++c) p[c] = rounded(v * kOrange[c] * s + base);
  }
  return out;
}

Part part_of(std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  // Measured at the pixel's centre: at width 16, column 8 gives 0.531, left of the split, and
  // column 9 gives 0.594, right of it.
  const float x = (static_cast<float>(column) + 0.5F) / static_cast<float>(width);
  const float y = (static_cast<float>(row) + 0.5F) / static_cast<float>(height);
  const bool right = x >= kSplitX && alpha != 0;
  if (y >= kSplitY) return right ? Part::Badge : Part::Rest;
  if (!right) return Part::Rest;
  const float d = std::sqrt((x - kWaveX) * (x - kWaveX) + (y - kWaveY) * (y - kWaveY));
  return d < kNearRadius ? Part::NearWave : Part::FarWave;
}

std::vector<std::vector<std::uint8_t>> wave_frames(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                   std::uint32_t height) {
  if (!matches(pixels, width, height)) return {pixels};
  // All three start as the whole picture; the last is left untouched, and the loop takes parts
  // away from the first two.
  std::vector<std::vector<std::uint8_t>> frames(3, pixels);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t column = 0; column < width; ++column) {
      const std::size_t at = (static_cast<std::size_t>(row) * width + column) * 4;
      switch (part_of(column, row, width, height, pixels[at + 3])) {
        case Part::NearWave: std::fill_n(frames[0].begin() + static_cast<std::ptrdiff_t>(at), 4, 0); break;
        case Part::FarWave:
          std::fill_n(frames[0].begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
          std::fill_n(frames[1].begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
          break;
        case Part::Badge:
          scale_colour(frames[0].data() + at, kBadgeDim);
          scale_colour(frames[1].data() + at, kBadgeHalf);
          break;
        case Part::Rest: break;
      }
    }
  }
  return frames;
}

Result<Icons, std::string> Icons::load(std::uint32_t size) {
  auto base = decode_icon(assets::base(), size);
  if (!base.ok()) return Err(base.error());
  // Set order: connected, viewing, connected tinted, viewing tinted. current() computes its index
  // from this order.
  std::array<std::vector<Rgba>, 4> sets;
  const std::span<const std::uint8_t> pictures[] = {assets::connected(), assets::viewing()};
  for (std::size_t set = 0; set < sets.size(); ++set) {
    auto image = decode_icon(pictures[set % 2], size);
    if (!image.ok()) return Err(image.error());
    std::vector<std::uint8_t> pixels = std::move(image->pixels);
    // Tinting comes before the cut because it depends on brightness: (0, 200, 0) tinted and then
    // dimmed has red 113, but dimmed first it would get 161.
    if (set >= 2) pixels = remote_tint(pixels, image->width, image->height);
    for (auto& frame : wave_frames(pixels, image->width, image->height)) {
      sets[set].push_back(Rgba{std::move(frame), image->width, image->height});
    }
  }
  return Icons(std::move(*base), std::move(sets));
}

void Icons::set_state(IconState state, bool remote) {
  // Setting the same state again leaves the counter alone, so repeated refreshes do not hold the
  // animation at its first frame.
  if (state != state_ || remote != remote_) frame_ = 0;
  state_ = state;
  remote_ = remote;
}

const Rgba& Icons::current() const {
  if (state_ == IconState::Idle) return base_;
  const auto& set = sets_[(state_ == IconState::Viewing ? 1 : 0) + (remote_ ? 2 : 0)];
  // The cycle can ask for frame 2 while wave_frames returned a single picture, hence the cap. A
  // set must hold at least one picture, or size() - 1 would wrap.
  const std::size_t index = std::min(kFrameCycle[frame_ % kFrameCycle.size()], set.size() - 1);
  return set[index];
}

std::optional<Clock::time_point> AnimationClock::drive(Animated* tray, Clock::time_point now) {
  if (tray == nullptr) return deadline_;
  if (tray->icon_idle()) {
    deadline_.reset();
    return std::nullopt;
  }
  if (deadline_ && now < *deadline_) return deadline_;
  // Without an earlier deadline this call just starts the clock. The new deadline counts from now,
  // so a late call shows one frame instead of catching up on missed ones.
  const bool due = deadline_.has_value();
  deadline_ = now + kTick;
  if (due) tray->next_frame();
  return deadline_;
}

}  // namespace quillmere::tray_icon
