/*
 * Carries a settings change from a switch to disk and then to the desktop. Every change here goes
 * through update_settings, wrapped by update_or_alert when a user is waiting for the outcome and
 * by update_or_warn when nobody is. The apply functions run their side effect only after a
 * successful save, so a failed write leaves the desktop as it was. The notices reach the user
 * through the Desk callbacks, with a window as fallback except in rdp_return_notice, which reports
 * failure for a later retry.
 */
#include "app/settings_change.hpp"

#include <chrono>
#include <memory>

#include "app/dialogs/dialogs.hpp"
#include "base/log.hpp"
#include "platform/keep_awake.hpp"
#include "platform/notify.hpp"

namespace quillmere::settings_change {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::settings_change"); }

inline constexpr std::string_view kViewNotice =
    "폰에서 이 PC 화면의 커서 주변을 보고 있습니다.\n원하지 않으면 트레이 메뉴에서 \"화면 보기 허용\"을 꺼 주세요.";

}  // namespace

void Desk::toast_or_window(std::string_view text) const {
  notify::toast_or_window(dialogs::kTitle, text, tray_toast, show_info_async);
}

Desk Desk::production(alerts::Alerts alerts, reaper::Reaper& children) {
  // Shared ownership lets every copy of the Desk drive the same KeepAwake object, which lives
  // until the last copy of the callback is gone.
  auto awake = std::make_shared<keep_awake::KeepAwake>();
  return Desk{
      .show_error = [alerts](std::string_view text) { dialogs::show_error(alerts, text); },
      .show_info_async = [alerts](std::string_view text) { dialogs::show_info_async(alerts, text); },
      .tray_toast = [children = &children](std::string_view title, std::string_view text) {
        return notify::tray_toast(*children, title, text);
      },
      .keep_awake = [awake](bool on) { return awake->set(on); },
  };
}

Status<identity::Error> update_settings(identity::SharedStore& store, const Change& change) {
  // The guard is held from the read to the save, so no other holder of the lock can slip a change
  // in between and have it overwritten. `change` therefore runs under the lock and must not lock
  // the store itself.
  auto guard = store.lock();
  settings::Settings copy = guard->settings();
  change(copy);
  return guard->save_settings(copy);
}

std::string save_error_text(const identity::Error& error) { return "설정을 저장하지 못했습니다.\n" + error.text; }

bool update_or_alert(identity::SharedStore& store, const Change& change, const Desk& desk) {
  const auto saved = update_settings(store, change);
  if (!saved.ok()) desk.show_error(save_error_text(saved.error()));
  return saved.ok();
}

void update_or_warn(identity::SharedStore& store, const Change& change, std::string_view warning) {
  const auto saved = update_settings(store, change);
  if (!saved.ok()) logger()->warn("{}{}", warning, saved.error().text);
}

bool apply_remote(identity::SharedStore& store, bool on, const Desk& desk) {
  const bool saved = update_or_alert(
      store,
      [on](settings::Settings& s) {
        s.allow_remote = on;
        // Set when switching on and left untouched when switching off, so it stays true after the
        // first time.
        if (on) s.remote_explained = true;
      },
      desk);
  if (!saved) return false;
  // The setting is already saved, so a keep-awake failure is only logged and the caller still gets
  // true.
  if (!desk.keep_awake(on).ok()) logger()->warn("절전 막기 설정 실패");
  return true;
}

bool apply_rdp(const service::ServiceHandle& service, bool on, const Desk& desk) {
  // A failed save returns before refresh_rdp, so the service is not refreshed for a setting that
  // was not stored.
  if (!update_or_alert(*service.store(), [on](settings::Settings& s) { s.allow_rdp = on; }, desk)) return false;
  service.refresh_rdp();
  return true;
}

FileModeStep file_mode_step(settings::FileAccess current, settings::FileAccess chosen) {
  using settings::FileAccess;
  if (chosen == current) return FileModeStep::Nothing;
  const auto writes = [](FileAccess mode) { return mode == FileAccess::Write || mode == FileAccess::Both; };
  // Only the step from not writing to writing asks. Read to Both gives Confirm; Write to Both
  // gives Save, because the current mode writes already; Both to Off gives Save.
  return writes(chosen) && !writes(current) ? FileModeStep::Confirm : FileModeStep::Save;
}

void first_view_notice(identity::SharedStore& store, const Desk& desk) {
  // The temporary guard is released at the end of this condition, so update_or_warn below can take
  // the lock again.
  if (store.lock()->settings().view_notice_shown) return;
  // The notice is shown whether or not this save succeeds. After a failure the flag stays false,
  // and the next call shows the notice once more.
  update_or_warn(store, [](settings::Settings& s) { s.view_notice_shown = true; }, "알림 표시 기록 실패: ");
  desk.toast_or_window(kViewNotice);
}

void remote_notice(std::string_view name, const Desk& desk) {
  // Does not use toast_or_window because the window carries a different text from the
  // notification.
  if (desk.tray_toast(dialogs::kTitle, dialogs::remote_toast_text(name))) return;
  logger()->warn("트레이 알림을 띄우지 못해 창으로 알립니다");
  desk.show_info_async(dialogs::remote_notice_text(name));
}

void rdp_notice(std::string_view name, bool remote, const Desk& desk) {
  desk.toast_or_window(dialogs::rdp_toast_text(name, remote));
}

bool rdp_return_notice(const service::ServiceHandle& service, std::int32_t utc_offset, const Desk& desk) {
  const auto accesses = service.rdp_unnotified();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to uint64 below would turn into
  // a huge time; it is clamped to 0 instead.
  const auto now = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto text = dialogs::rdp_return_text(accesses, static_cast<std::uint64_t>(now), utc_offset);
  if (!text) return true;
  // Leaving before rdp_mark_notified keeps the accesses unreported, so a later call can tell the
  // user about them.
  if (!desk.tray_toast(dialogs::kTitle, *text)) return false;
  service.rdp_mark_notified();
  return true;
}

}  // namespace quillmere::settings_change
