#pragma once
// Alerts and the folder chooser of the desktop application, callable from any thread. The
// toolkit work runs on the main thread (the ui layer), where no call waits for a window: each
// answers through a callback once it closes. The application's Alerts keeps a registry of tokens
// that tracks which windows wait to be shown and which are open, so that closing a window from
// another thread always reaches the window of that token, and the quit can close them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.hpp"

namespace quillmere::alerts {

using AlertRequest = ui::AlertRequest;
using Token = std::uint64_t;
// The clicked button's index; none when the alert closed without a button or never showed.
using Answer = std::optional<std::size_t>;

AlertRequest alert_request(std::string_view title, std::string_view text, std::vector<std::string> buttons);

// Runs on the main thread with the answer once the alert has closed, or was dismissed before it
// showed. Not run when the main thread drops the work.
using Then = std::function<void(Answer)>;
// The same for the folder chooser: the chosen folder, none when cancelled or closed.
using FolderThen = std::function<void(std::optional<std::string>)>;

struct Dismissible {
  Token token = 0;
  // Completes when the alert closes. When the main thread drops the work, get() throws
  // std::future_error: treat that as no answer. Dropping it leaves the alert open.
  std::future<Answer> answer;
};

// The application's windows: one registry, which copies share. Every call works from any
// thread but close_all; windows are shown on the main thread in the order they were asked for.
class Alerts {
 public:
  Alerts();

  // Shows the alert and returns at once; `then` gets its answer.
  Dismissible show_dismissible(AlertRequest request, Then then = {}) const;
  // Opens the folder chooser and returns at once; `then` gets the folder.
  Token pick_folder(std::string_view message, FolderThen then) const;
  // Closes the window of this token without an answer, without waiting; one that was not shown
  // yet never shows. A closed or unknown token does nothing.
  void dismiss(Token token) const;
  // The same, once `delay` has passed.
  void dismiss_after(Token token, std::chrono::milliseconds delay) const;
  // Main thread, at the quit: closes every window as dismiss does, and every window asked for
  // from now on answers none without showing.
  void close_all() const;
  // Checks the permissions and explains what is missing; `quiet` shows nothing when all is well.
  void permission_guide(bool quiet) const;

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// What the application needs of the desktop to work the computer from a phone.
enum class Permission : std::uint8_t {
  Accessibility = 0,    // injecting pointer and keyboard input
  ScreenRecording = 1,  // capturing the screen
};

std::vector<Permission> missing_permissions();
// The guide's text for these missing permissions (in a fixed order, whatever the list's).
std::string permission_guide_text(const std::vector<Permission>& missing);

}  // namespace quillmere::alerts
