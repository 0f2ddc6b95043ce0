/*
 * Offers a text as a tray notification, with a logged warning and an information window as the
 * fallback. Both callbacks capture references, so they are valid just while `alerts` and
 * `children` live.
 */
#include "app/dialogs/notices.hpp"

#include "app/dialogs/dialogs.hpp"
#include "base/log.hpp"
#include "platform/notify.hpp"

namespace quillmere::notices {

void toast_or_window(const alerts::Alerts& alerts, reaper::Reaper& children, std::string_view text) {
  const auto toast = [&children](std::string_view title, std::string_view body) {
    return notify::tray_toast(children, title, body);
  };
  notify::toast_or_window(dialogs::kTitle, text, toast, [&alerts](std::string_view shown) {
    log::get("quillmere_pc")->warn("트레이 알림을 띄우지 못해 창으로 알립니다");
    dialogs::show_info_async(alerts, shown);
  });
}

}  // namespace quillmere::notices
