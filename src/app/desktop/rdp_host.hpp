#pragma once
// The remote-desktop host this desktop reports: none is offered on the standard port, so the
// service reports remote desktop as unsupported (or off while the user has not allowed it) and
// refuses every tunnel before a connection is tried.

#include "core/rdp/rdp.hpp"

namespace quillmere::rdp_host {

inline constexpr std::uint16_t kRdpPort = 3389;

class DesktopRdpHost final : public rdp::RdpHost {
 public:
  // Port 3389, not offered, not switched on.
  rdp::RdpFacts facts() override;
};

}  // namespace quillmere::rdp_host
