#pragma once
// The only way the desktop application changes the user's settings: a read-modify-write of the
// whole record under the Store lock, and the notices that are shown once and then remembered.
// The desktop's side effects (windows, notifications, keep-awake) go through a Desk, which tests
// replace. Main thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/dialogs/alerts.hpp"
#include "core/state/identity.hpp"
#include "core/service/service.hpp"
#include "core/state/settings.hpp"
#include "base/result.hpp"
#include "platform/reaper.hpp"

namespace quillmere::settings_change {

// Edits a settings copy in place; cannot fail.
using Change = std::function<void(settings::Settings&)>;

// What the settings flows show and switch on the desktop.
struct Desk {
  std::function<void(std::string_view)> show_error;       // an error alert, not awaited
  std::function<void(std::string_view)> show_info_async;  // an information window, not awaited
  std::function<bool(std::string_view, std::string_view)> tray_toast;  // title, text; false when not posted
  std::function<Status<std::string>(bool)> keep_awake;

  // A notification, or the information window when it cannot be posted.
  void toast_or_window(std::string_view text) const;

  // The dialogs (through `alerts`), notifications (their notifiers reaped by `children`, which
  // outlives the desk) and the keep-awake inhibitor of this desktop.
  static Desk production(alerts::Alerts alerts, reaper::Reaper& children);
};

// Saves the changed copy; the in-memory settings change only when the write succeeded.
Status<identity::Error> update_settings(identity::SharedStore& store, const Change& change);

// "설정을 저장하지 못했습니다.\n" and the error's text.
std::string save_error_text(const identity::Error& error);

// A user's change: saved, or the error alert shown. True when saved.
bool update_or_alert(identity::SharedStore& store, const Change& change, const Desk& desk);
// A record written without a user action: a failed save is logged at WARN after `warning`.
void update_or_warn(identity::SharedStore& store, const Change& change, std::string_view warning);

// Access from outside the home: saved (with "remoteExplained" when on), then keep-awake follows.
bool apply_remote(identity::SharedStore& store, bool on, const Desk& desk);
// Remote-desktop tunnelling: saved, then the service's remote-desktop state is refreshed.
bool apply_rdp(const service::ServiceHandle& service, bool on, const Desk& desk);

// What choosing a file-access mode does from the mode in effect.
enum class FileModeStep : std::uint8_t {
  Nothing = 0,  // the mode is already in effect
  Confirm = 1,  // a writing mode after a mode that did not write: ask first
  Save = 2,
};
FileModeStep file_mode_step(settings::FileAccess current, settings::FileAccess chosen);

// The first-view notice, once per settings folder (again after a save that failed).
void first_view_notice(identity::SharedStore& store, const Desk& desk);
// A phone connected from outside the home.
void remote_notice(std::string_view name, const Desk& desk);
// A phone opened the remote screen.
void rdp_notice(std::string_view name, bool remote, const Desk& desk);
// Remote-screen accesses not yet reported: true when there was nothing to tell or the notice
// was posted (and the accesses marked), false to try again later.
bool rdp_return_notice(const service::ServiceHandle& service, std::int32_t utc_offset, const Desk& desk);

}  // namespace quillmere::settings_change
