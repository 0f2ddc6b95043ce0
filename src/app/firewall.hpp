#pragma once
// What the firewall checks report, the notices their advice gives, and the wish for direct
// outside connections. On this platform the checks find nothing to advise and the remote-desktop
// port closed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/settings.hpp"

namespace quillmere::firewall {

// Advice about the firewall, shown as a tray row while pending.
enum class Advice : std::uint8_t { CompanyNetwork = 0, AddRule = 1, NarrowRule = 2 };

// The remote-desktop port's state: Closed shows no row.
enum class RdpPort : std::uint8_t { Closed = 0, OpenByRule = 1, FirewallOff = 2 };

// How an advice notice is shown: an information window at start, a notification later.
enum class Form : std::uint8_t { Window = 0, Notification = 1 };

struct Notice {
  Form form;
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The "firewallNotice" value that records an advice: "domain", "rule", "narrow"; "" for none.
std::string_view notice_key(std::optional<Advice> advice);

// The notice to show for the advice, none when there is none or `recorded` says it was shown.
std::optional<Notice> firewall_notice(bool startup, std::optional<Advice> advice, std::string_view recorded);

// "None", or "Some(AddRule)" and the like, as log lines print it.
std::string describe(std::optional<Advice> advice);
std::string_view describe(RdpPort port);

// The wish for direct outside connections: "allowRemote" and "allowDirect" of the saved settings
// (the Store's, which change only with a save that succeeded).
bool direct_wanted(const settings::Settings& saved);

}  // namespace quillmere::firewall
