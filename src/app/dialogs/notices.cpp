#include "app/dialogs/notices.hpp"

#include "app/dialogs/dialogs.hpp"
#include "base/log.hpp"
#include "platform/notify.hpp"

namespace quillmere::notices {

void toast_or_window(std::string_view text) {
  notify::toast_or_window(dialogs::kTitle, text, notify::tray_toast, [](std::string_view shown) {
    log::get("quillmere_pc")->warn("트레이 알림을 띄우지 못해 창으로 알립니다");
    dialogs::show_info_async(shown);
  });
}

}  // namespace quillmere::notices
