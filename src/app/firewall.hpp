#pragma once
// What the firewall checks report to the tray. On this platform the checks find nothing to
// advise and the remote-desktop port closed.

#include <cstdint>

namespace quillmere::firewall {

// Advice about the firewall, shown as a tray row while pending.
enum class Advice : std::uint8_t { CompanyNetwork = 0, AddRule = 1, NarrowRule = 2 };

// The remote-desktop port's state: Closed shows no row.
enum class RdpPort : std::uint8_t { Closed = 0, OpenByRule = 1, FirewallOff = 2 };

}  // namespace quillmere::firewall
