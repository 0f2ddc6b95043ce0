#pragma once
// Opening the QR window for a new phone: the service opens its QR pairing window and gives the
// pairing link, which the pairing alerts show as a QR code; and opening number pairing with its
// help, the fallback. Main thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/pair_alert.hpp"
#include "core/service/service.hpp"

namespace quillmere::qr_window {

inline constexpr std::size_t kMaxLinkHosts = 4;           // addresses the link names
inline constexpr std::chrono::seconds kNumberWindow{120};  // the number pairing of the fallback
inline constexpr std::string_view kBusyText =
    "다른 폰의 등록이 진행 중입니다. 끝난 뒤에(길어도 2분) 다시 눌러 주세요.";
inline constexpr std::string_view kNoServerText =
    "지금은 새 폰을 연결할 수 없습니다. 아직 폰의 연결을 받고 있지 않습니다.\n트레이 메뉴 맨 위에 \"연결 대기 "
    "중\"이 보이면 다시 눌러 주세요.";

// This computer as the QR window names it.
struct Computer {
  std::string name;
  std::vector<dialogs::Ipv4> addresses;  // private IPv4
};

Computer this_computer();

// True when handled: the QR window is open, or a pairing is in progress (told unless one of the
// alerts' own windows shows it, and only when `tell_when_busy`). False when no window opened
// and the caller may fall back to number pairing.
bool open_qr_window(const service::ServiceHandle& service, const std::shared_ptr<pair_alert::AlertPairingUi>& pairing,
                    std::chrono::seconds duration, bool tell_when_busy, const Computer& computer = this_computer());

// Opens number pairing for `window` and shows its help while the window lasts. While no server
// listens it opens nothing and shows the error kNoServerText instead. `open_number` and
// `window_open` are the service's number_opener and number_window_query.
void open_number_pairing(const std::function<bool()>& open_number, std::function<bool()> window_open,
                         pair_alert::AlertPairingUi& pairing, std::chrono::seconds window, const Computer& computer);

}  // namespace quillmere::qr_window
