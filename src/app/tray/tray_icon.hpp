#pragma once
// The tray icon's pictures: ICO decoding (through Qt's ICO reader, after our own choice of the
// entry), the orange tint of an outside-home connection, the frames of the waves' animation,
// the icon state with its frame counter, and the clock that advances it. Main thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillmere::tray_icon {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kTick{350};  // one frame of the animation
inline constexpr std::array<std::size_t, 4> kFrameCycle = {0, 1, 2, 2};

// The three pictures carried in the program: ICO files with eight sizes (16 to 256 pixels).
namespace assets {
std::span<const std::uint8_t> base();
std::span<const std::uint8_t> connected();
std::span<const std::uint8_t> viewing();
}  // namespace assets

// Pixels as red, green, blue, alpha, rows top to bottom.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The entry to decode for this size: the smallest not narrower than it, else the widest; the
// earlier of equals. Widths in directory order; none for an empty list.
std::optional<std::size_t> choose_entry(const std::vector<std::uint32_t>& widths, std::uint32_t wanted);

// The widths of an ICO file's entries (0 in the file means 256); an error for a malformed file.
Result<std::vector<std::uint32_t>, std::string> ico_widths(std::span<const std::uint8_t> ico);

// The chosen entry as RGBA: "empty icon" without entries, else the reader's error.
Result<Rgba, std::string> decode_icon(std::span<const std::uint8_t> ico, std::uint32_t wanted);

// A copy with the coloured parts turned to the hue of orange; greys, black and transparent
// pixels stay. Pixels that do not match the size come back unchanged.
std::vector<std::uint8_t> remote_tint(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                      std::uint32_t height);

// Pixel classes for cutting the frames.
enum class Part : std::uint8_t { NearWave, FarWave, Rest, Badge };
Part part_of(std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height, std::uint8_t alpha);

// Three frames: no waves and a dim badge, the near wave and a brighter badge, the whole picture.
// One unchanged copy when the pixels do not match the size.
std::vector<std::vector<std::uint8_t>> wave_frames(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                   std::uint32_t height);

enum class IconState : std::uint8_t { Idle, Connected, Viewing };

// The pictures of every state and which one shows now.
class Icons {
 public:
  // The base icon and the four animation sets (connected, viewing, each plain then tinted) at
  // this size; the first decoding error.
  static Result<Icons, std::string> load(std::uint32_t size);
  Icons(Rgba base, std::array<std::vector<Rgba>, 4> sets) : base_(std::move(base)), sets_(std::move(sets)) {}

  // The frame counter restarts when the state or the outside-home flag changes.
  void set_state(IconState state, bool remote);
  IconState state() const { return state_; }
  void advance() { ++frame_; }
  std::uint64_t frame() const { return frame_; }
  // The picture for the state and the frame counter.
  const Rgba& current() const;

 private:
  Rgba base_;
  std::array<std::vector<Rgba>, 4> sets_;
  IconState state_ = IconState::Idle;
  bool remote_ = false;
  std::uint64_t frame_ = 0;
};

// What the clock drives: the tray.
class Animated {
 public:
  virtual ~Animated() = default;
  virtual bool icon_idle() const = 0;
  // Advances one frame and shows it.
  virtual void next_frame() = 0;
};

// The animation's next deadline. drive() is called at the start of every event-loop turn; the
// loop waits until the deadline it returns, without limit when none.
class AnimationClock {
 public:
  std::optional<Clock::time_point> drive(Animated* tray, Clock::time_point now);

 private:
  std::optional<Clock::time_point> deadline_;
};

}  // namespace quillmere::tray_icon
