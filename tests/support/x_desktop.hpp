#pragma once
// A headless X server for tests, and a listener that sees what reaches it: a window over the
// whole screen that has the keyboard focus and writes down key, button and motion events.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::test {

struct XvfbOptions {
  std::string screen = "3200x1080x24";  // the screen's size and depth
  std::vector<std::string> flags;       // more of the server's options ("-extension", "DAMAGE")
};

// An Xvfb of its own on `display` (":N"; empty: a free one the server chooses), with two
// monitors side by side: A 1920x1080 at (0, 0) and B 1280x1024 at (1920, 56). DISPLAY names it
// while it runs.
class Xvfb {
 public:
  static std::unique_ptr<Xvfb> start(const std::string& display = {}, const XvfbOptions& options = {});
  // The same on the first free display from `first` up: a test that stops its server and starts
  // it again on the same display takes it from a range of its own, where no server that chooses
  // its display (the lowest free one) takes the number in between.
  static std::unique_ptr<Xvfb> start_from(int first);
  ~Xvfb();
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Replaces the monitors by these (xrandr geometries such as "1920/508x1080/286+0+0"); none
  // leaves the screen's own single monitor.
  void set_monitors(const std::vector<std::string>& geometries);

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
  std::vector<std::string> monitor_names_;
};

// Shows pixel(x, y) (0xRRGGBB) on the whole screen of the X server DISPLAY names, as the root
// window's background.
void paint_root(const std::function<std::uint32_t(int x, int y)>& pixel);

// Draws a w x h rectangle of one colour (0xRRGGBB) with its top-left at (x, y) straight onto the
// root window of the X server DISPLAY names, as an application draws.
void fill_root(int x, int y, unsigned w, unsigned h, std::uint32_t rgb);

// Puts the pointer at (x, y) on the X server DISPLAY names.
void warp_pointer(int x, int y);

// Runs `call` on a thread of its own: whether it ended within a bound. A call that does not is
// left running, holding what it captured, so that the test fails instead of hanging.
bool ends_on_another_thread(std::function<void()> call);

class XListener {
 public:
  XListener();
  ~XListener();
  XListener(const XListener&) = delete;
  XListener& operator=(const XListener&) = delete;

  // Puts the pointer at (x, y) and forgets what was seen.
  void warp(int x, int y);
  // The events seen, waiting until there are `count` of them (or a bound passes): "key down
  // CODE", "key up CODE", "button down N", "button up N", "motion X,Y".
  std::vector<std::string> events(std::size_t count);
  // The text typed (UTF-8, Return as a line feed, Tab as a tab), waiting until it has `chars`
  // characters (or a bound passes).
  std::string typed(std::size_t chars);
  // Forgets what was seen so far (after draining what is pending).
  void clear();
  // When the `total`-th event since the last clear arrived, once it has (none if it does not
  // within a bound).
  std::optional<std::chrono::steady_clock::time_point> arrival(std::size_t total);

 private:
  void pump(std::chrono::milliseconds wait);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::test
