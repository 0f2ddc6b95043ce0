#pragma once
// The relay link's settings and its published state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::relay {

// The relay service this build talks to.
inline constexpr std::string_view kRelayHost = "relay.quillmere.app";
// The wait between attempts when the back-off list is empty.
inline constexpr std::chrono::seconds kEmptyBackoffWait{30};

struct RelayConfig {
  using Duration = std::chrono::milliseconds;

  // Base URL: the control connection is url + "/pc", a tunnel url + "/pc/session/" + its name.
  std::string url;
  // Wait before the next attempt, by attempt counter; the last entry repeats.
  std::vector<Duration> backoff;
  Duration ping_every;        // ping interval on the control connection
  Duration answer_within;     // the relay must send some text message this soon after a ping
  Duration seat_taken_pause;  // wait after close code 4409: another computer holds the seat
  Duration connect_timeout;   // dialling plus registration; a tunnel's attach
  Duration send_timeout;      // each send of a tunnel; not used by the control link

  // The built-in settings.
  static RelayConfig production();

  // The wait after a failed attempt, by the attempt counter (0 after the first failure): its
  // entry of `backoff`, the last entry past the end, kEmptyBackoffWait when the list is empty.
  Duration backoff_for(std::size_t attempt) const;
};

// The state of the relay link, published through a watch.
enum class RelayStatus : std::uint8_t {
  Off = 0,         // no relay key: access through the relay is off
  Connecting = 1,  // the first attempt after Off
  Online = 2,      // registered
  Retrying = 3,    // an attempt or a registered connection ended; waiting or trying again
};

}  // namespace quillmere::relay
