#pragma once
// Opening the QR window for a new phone: the service opens its QR pairing window and gives the
// pairing link, which the pairing alerts show as a QR code. Main thread.

#include <chrono>
#include <cstddef>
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

// This computer as the QR window names it.
struct Computer {
  std::string name;
  std::vector<dialogs::Ipv4> addresses;  // private IPv4
};

Computer this_computer();

// True when handled: the QR window is open, or a pairing is in progress (told unless one of the
// alerts' own windows shows it, and only when `tell_when_busy`). False when no window opened
// and the caller may fall back to number pairing.
bool open_qr_window(const service::ServiceHandle& service, pair_alert::AlertPairingUi& pairing,
                    std::chrono::seconds duration, bool tell_when_busy, const Computer& computer = this_computer());

}  // namespace quillmere::qr_window
