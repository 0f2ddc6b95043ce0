#pragma once
// What the system says about its remote-desktop host.

#include <cstdint>

namespace quillmere::rdp {

struct RdpFacts {
  std::uint16_t port = 0;  // the local remote-desktop port
  bool offered = false;    // the system has a remote-desktop host
  bool enabled = false;    // that host is switched on
  friend bool operator==(const RdpFacts&, const RdpFacts&) = default;
};

// Held in shared ownership, usable from any thread.
class RdpHost {
 public:
  virtual ~RdpHost() = default;
  // Cannot fail.
  virtual RdpFacts facts() = 0;
};

}  // namespace quillmere::rdp
