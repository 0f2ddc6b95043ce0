#pragma once
// Every confirmation, error and information window of the desktop application, and the builders
// of the Korean texts of its notices: access-log summaries, the Wi-Fi connection help, the
// pairing-code layout. The builders are pure; the windows go through alerts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dialogs/alerts.hpp"
#include "core/state/rdp_log.hpp"
#include "platform/lan_host.hpp"

namespace quillmere::dialogs {

inline constexpr std::string_view kTitle = "Quillmere PC";

// A question and the button that means yes. A window closed without a button is a no.
struct Confirmation {
  alerts::AlertRequest request;
  std::size_t yes = 0;
};

// The questions, as confirm shows them. A question whose yes removes something has the focus on
// its safe button, so that Enter keeps what is there.
Confirmation delete_confirmation(std::string_view phone_name);
Confirmation direct_confirmation(std::uint16_t port);
Confirmation remote_confirmation(bool phone_connected);
Confirmation file_write_confirmation();
Confirmation remove_browse_folder_confirmation(std::string_view path);
Confirmation running_confirmation(std::string_view running_text);
alerts::AlertRequest error_alert(std::string_view text);
alerts::AlertRequest info_alert(std::string_view text);

// True exactly when the answer is the question's yes button.
bool is_yes(const Confirmation& question, std::optional<std::size_t> answer);

// The windows, through the application's alerts. None waits for the window to close.
void show_error(const alerts::Alerts& alerts, std::string_view text);
void show_info_async(const alerts::Alerts& alerts, std::string_view text);
// Asks the question; `on_yes` runs on the main thread when the user answers yes.
void confirm(const alerts::Alerts& alerts, const Confirmation& question, std::function<void()> on_yes);
bool confirm_rdp();  // this build has no remote-desktop host: false

// The error alert's text for a folder or page that could not be opened.
std::string open_failed_text(std::string_view target, std::string_view reason);

// Notice texts.
std::string rdp_toast_text(std::string_view name, bool remote);
std::string remote_toast_text(std::string_view name);
std::string remote_notice_text(std::string_view name);
std::string file_taken_text(std::string_view label);
std::string file_received_text(std::string_view label);
std::string event_text(std::string_view word, std::uint32_t attempts);
std::string refused_text(std::string_view word, std::uint32_t attempts);

// Access-log summaries. Offsets are the local time's distance from UTC in seconds.
std::string access_span(const rdp_log::RdpAccess& entry, std::int32_t utc_offset, bool show_date);
std::optional<std::string> access_traffic(const rdp_log::RdpAccess& entry);
std::string rdp_recent_text(const std::vector<rdp_log::RdpAccess>& entries, std::int32_t utc_offset);
std::optional<std::string> rdp_return_text(const std::vector<rdp_log::RdpAccess>& entries,
                                           std::uint64_t now_secs, std::int32_t utc_offset);
std::string recent_access_text(std::string_view outside_text, std::string_view remote_screen_text);

std::string format_pair_code(std::string_view code);

using lan_host::Ipv4;
std::string connect_help_text(std::string_view computer_name, const std::vector<Ipv4>& addresses);
// This computer's private LAN addresses (none when the interfaces cannot be listed).
std::vector<Ipv4> private_ipv4();
// The private addresses of real LAN adapters, ascending, each once.
std::vector<Ipv4> lan_addresses(const std::vector<std::pair<std::string, Ipv4>>& interfaces);

}  // namespace quillmere::dialogs
