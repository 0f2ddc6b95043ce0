#include "core/relay.hpp"

#include <algorithm>

namespace quillmere::relay {

using namespace std::chrono_literals;

RelayConfig RelayConfig::production() {
  return RelayConfig{
      .url = "wss://" + std::string(kRelayHost) + "/quillmere/relay/v1",
      .backoff = {2s, 5s, 15s, 30s},
      .ping_every = 25s,
      .answer_within = 15s,
      .seat_taken_pause = 60s,
      .connect_timeout = 10s,
      .send_timeout = 30s,
  };
}

RelayConfig::Duration RelayConfig::backoff_for(std::size_t attempt) const {
  if (backoff.empty()) return kEmptyBackoffWait;
  return backoff[std::min(attempt, backoff.size() - 1)];
}

}  // namespace quillmere::relay
