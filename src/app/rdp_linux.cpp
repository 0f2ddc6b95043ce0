/*
 * Answers the RDP facts query on Linux with fixed values: kRdpPort and two false flags.
 */
#include "app/rdp_linux.hpp"

namespace quillmere::rdp_linux {

rdp::RdpFacts LinuxRdpHost::facts() { return {kRdpPort, false, false}; }

}  // namespace quillmere::rdp_linux
