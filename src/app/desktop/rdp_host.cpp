/*
 * Gives the same fixed facts on each call, without any state.
 */
#include "app/desktop/rdp_host.hpp"

namespace quillmere::rdp_host {

rdp::RdpFacts DesktopRdpHost::facts() { return {kRdpPort, false, false}; }

}  // namespace quillmere::rdp_host
