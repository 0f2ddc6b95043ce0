#pragma once
// Alerts and panels of the desktop application, callable from any thread. The toolkit work runs
// on the main thread (the ui layer); the application's Alerts keeps a registry of tokens that
// tracks which alerts wait to be shown, which are shown and in which order, and which must close,
// so that closing an alert from another thread always reaches the alert of that token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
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

// What the main thread does with a posted alert when it reaches it.
enum class Next : std::uint8_t {
  Skip = 0,  // dismissed before it was shown
  Wait = 1,  // an abort is under way: try again later
  Show = 2,
};

// What the main thread does for a dismissal of an alert that had left the pending set.
enum class DismissStep : std::uint8_t {
  Abort,    // the alert is on top: abort it now
  Nothing,  // already closing, closed, or never shown
  Cover,    // other alerts are above it: abort it once it is on top again
};

// The token registry. Plain state; an Alerts keeps its instance behind a lock.
class OpenAlerts {
 public:
  Token new_token() { return ++next_; }
  void add_pending(Token token) { pending_.insert(token); }
  // True when the alert had not been reached yet: it is marked to be skipped.
  bool cancel_if_pending(Token token);
  Next next_for(Token token);
  void push_shown(Token token) { shown_.push_back(token); }
  void set_aborting(Token token) { aborting_ = token; }
  // The alert of this token closed: the covered alert now on top that must be aborted, if any.
  std::optional<Token> closed(Token token);
  // Dismissal on the main thread; Cover is recorded here.
  DismissStep dismiss_shown(Token token);

 private:
  std::optional<Token> aborting_;
  std::vector<Token> shown_;  // innermost last
  std::set<Token> pending_;
  std::set<Token> cancelled_;
  std::set<Token> covered_;
  Token next_ = 0;
};

// Runs on the main thread with the answer once the alert has closed, or was dismissed before it
// showed. Not run when the main thread drops the work.
using Then = std::function<void(Answer)>;

struct Dismissible {
  Token token = 0;
  // Completes when the alert closes. When the main thread drops the work, get() throws
  // std::future_error: treat that as no answer. Dropping it leaves the alert open.
  std::future<Answer> answer;
};

// The application's alerts: one registry, which copies share. Every call works from any thread.
class Alerts {
 public:
  Alerts();

  // Shows the alert and waits for it (a nested modal loop on the main thread).
  Answer alert(AlertRequest request) const;
  // Posts the alert and returns at once; `then` gets its answer.
  Dismissible show_dismissible(AlertRequest request, Then then = {}) const;
  // Closes the alert of this token, without waiting. A closed or unknown token does nothing.
  void dismiss(Token token) const;
  // The same, once `delay` has passed.
  void dismiss_after(Token token, std::chrono::milliseconds delay) const;
  // Checks the permissions and explains what is missing; `quiet` shows nothing when all is well.
  void permission_guide(bool quiet) const;

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// A folder chooser, from any thread; none when cancelled.
std::optional<std::string> pick_folder(std::string_view message);

// What the application needs of the desktop to work the computer from a phone.
enum class Permission : std::uint8_t {
  Accessibility = 0,    // injecting pointer and keyboard input
  ScreenRecording = 1,  // capturing the screen
};

std::vector<Permission> missing_permissions();
// The guide's text for these missing permissions (in a fixed order, whatever the list's).
std::string permission_guide_text(const std::vector<Permission>& missing);

}  // namespace quillmere::alerts
