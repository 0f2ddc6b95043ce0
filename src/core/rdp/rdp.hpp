#pragma once
// What the system says about its remote-desktop host, the availability the server publishes
// from it, and the rate window of tunnel opens.

#include <chrono>
#include <cstdint>
#include <deque>

#include "proto/message_access.hpp"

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

// The value of the server's remote-desktop watch.
struct RdpNow {
  std::uint16_t port = 0;
  message::RdpAvailability availability = message::RdpAvailability::Off;

  friend bool operator==(const RdpNow&, const RdpNow&) = default;
};

// A sliding 60-second rate window: the instants of recent admissions, oldest first.
class OpenWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpan{60};

  // Forgets the instants kSpan old or older; when fewer than `limit` remain, records `now` and
  // answers true, else answers false and records nothing.
  bool allow(Clock::time_point now, std::uint32_t limit) {
    while (!times_.empty() && now - times_.front() >= kSpan) times_.pop_front();
    if (times_.size() >= limit) return false;
    times_.push_back(now);
    return true;
  }

 private:
  std::deque<Clock::time_point> times_;
};

}  // namespace quillmere::rdp
