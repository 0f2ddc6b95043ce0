#pragma once
// The tray icon with its menu, as the desktop toolkit gives them: items made with a unique id,
// menus that hold items at positions, an icon from RGBA pixels with a tooltip, and clicks
// reported by item id. The toolkit flips a check item's mark before it reports the click and
// takes a single "&" in an item's text as a mnemonic mark ("&&" shows one "&"). Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmere::tray_toolkit {

using Id = std::string;
using Error = std::string;

enum class Kind : std::uint8_t { Normal, Check, Submenu, Separator };

// Pixels as red, green, blue, alpha, rows top to bottom.
struct Picture {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // A new item; a submenu is also a menu that holds items.
  virtual Result<Id, Error> create(Kind kind, std::string_view text, bool enabled, bool checked) = 0;
  // The menu the tray icon opens.
  virtual Result<Id, Error> create_root() = 0;
  virtual Status<Error> append(const Id& menu, const Id& item) = 0;
  // At `position` of the menu's entries (at the end when past it).
  virtual Status<Error> insert(const Id& menu, const Id& item, std::size_t position) = 0;
  virtual Status<Error> remove(const Id& menu, const Id& item) = 0;
  // Ends an item that is in no menu; its id means nothing afterwards.
  virtual void destroy(const Id& item) = 0;

  virtual void set_text(const Id& item, std::string_view text) = 0;
  virtual void set_enabled(const Id& item, bool enabled) = 0;
  virtual void set_checked(const Id& item, bool checked) = 0;
  virtual bool checked(const Id& item) const = 0;

  // Puts the icon into the tray with this menu, which a left or a right click on the icon opens.
  virtual Status<Error> show(const Id& root, std::string_view tooltip, Picture icon) = 0;
  virtual Status<Error> set_icon(Picture icon) = 0;
  virtual Status<Error> set_tooltip(std::string_view tooltip) = 0;

  // `clicked` receives the id of each item the user clicks.
  virtual void on_click(std::function<void(const Id&)> clicked) = 0;
};

// The desktop's tray (a system tray host must run for the icon to show; an icon shown while
// none runs appears once one starts).
std::unique_ptr<Toolkit> desktop_toolkit();

// True when the desktop has a system tray host now (a panel with a tray).
bool tray_host_present();

}  // namespace quillmere::tray_toolkit
