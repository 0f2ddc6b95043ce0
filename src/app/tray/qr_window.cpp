#include "app/tray/qr_window.hpp"

#include <atomic>
#include <memory>

#include "core/service/discovery.hpp"

namespace quillmere::qr_window {

Computer this_computer() { return Computer{discovery::pc_name(), dialogs::private_ipv4()}; }

bool open_qr_window(const service::ServiceHandle& service, const std::shared_ptr<pair_alert::AlertPairingUi>& pairing,
                    std::chrono::seconds duration, bool tell_when_busy, const Computer& computer) {
  const bool ours = pairing->pairing_in_progress();
  if (ours || service.pairing_busy()) {
    if (!tell_when_busy) return false;
    if (!ours) dialogs::show_info_async(pairing->alerts(), kBusyText);
    return true;
  }
  if (computer.addresses.empty()) return false;

  std::vector<boost::asio::ip::address_v4> hosts;
  for (const auto& a : computer.addresses) {
    if (hosts.size() == kMaxLinkHosts) break;
    hosts.emplace_back(boost::asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]});
  }
  const auto link = service.open_qr_pairing(duration, std::move(hosts), computer.name);
  if (!link) return false;
  const auto matrix = qr_image::qr_matrix(*link);
  if (!matrix) {
    service.close_qr_pairing();  // no pairing window stays open without its picture
    return false;
  }

  auto fallback_used = std::make_shared<std::atomic<bool>>(false);
  auto number_fallback = [fallback_used, open_number = service.number_opener(kNumberWindow),
                          window_open = service.number_window_query(), computer, pairing] {
    if (fallback_used->exchange(true)) return;
    open_number_pairing(open_number, window_open, *pairing, kNumberWindow, computer);
  };
  pairing->show_qr(*matrix, duration, computer.name, computer.addresses, service.qr_closer_for(*link),
                   std::move(number_fallback));
  return true;
}

void open_number_pairing(const std::function<bool()>& open_number, std::function<bool()> window_open,
                         pair_alert::AlertPairingUi& pairing, std::chrono::seconds window, const Computer& computer) {
  if (!open_number()) {
    dialogs::show_error(pairing.alerts(), kNoServerText);
    return;
  }
  pairing.show_number_help(dialogs::connect_help_text(computer.name, computer.addresses), window,
                           std::move(window_open));
}

}  // namespace quillmere::qr_window
