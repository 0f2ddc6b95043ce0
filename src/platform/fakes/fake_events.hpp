#pragma once
// Events that are written down instead of posted, one line each, for tests of what the input
// modules post: "move X,Y" (a drag adds " drag BUTTON cCLICKS"), "button BUTTON down|up X,Y
// cCLICKS", "scroll LINES", "key PAGE:0xUSAGE down|up MODIFIERS" (page keyboard or consumer;
// modifiers joined by '+', '-' for none), "text UTF-8", "release keys".

#include <mutex>
#include <string>
#include <vector>

#include "platform/events.hpp"

namespace quillmere::events {

class FakeEvents final : public Events {
 public:
  // The pointer starts at `at` on the given displays; mouse events move it.
  explicit FakeEvents(Point at = {}, std::vector<Bounds> displays = {{0, 0, 1920, 1080}});

  Point pointer() override;
  std::vector<Bounds> display_bounds() override;
  void move_pointer(Point at, std::optional<Drag> drag) override;
  void button(MouseButton button, Press press, Point at, std::int64_t clicks) override;
  void scroll_lines(std::int32_t lines) override;
  void key(Usage usage, Press press, Modifiers modifiers) override;
  void type_text(std::u16string_view units) override;
  void release_keys() override;
  bool trusted() override { return true; }

  void set_pointer(Point at);
  // The lines written so far, and forgets them.
  std::vector<std::string> take();

 private:
  void write(std::string line);

  std::mutex mutex_;
  Point pointer_;
  std::vector<Bounds> displays_;
  std::vector<std::string> lines_;
};

}  // namespace quillmere::events
