#pragma once
// The phone's power requests and the hook that would carry them out.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::power {

// The wire words "lock", "sleep", "restart", "shutdown", in value order.
enum class PowerAction : std::uint8_t { Lock = 0, Sleep = 1, Restart = 2, Shutdown = 3 };

// The action a wire word names; none for any other text.
std::optional<PowerAction> parse_action(std::string_view word);

// Carries out a power action. Held in shared ownership; this build installs none.
class PowerHost {
 public:
  virtual ~PowerHost() = default;
  // Carries out the action asked for by the named phone (empty when unknown). No result.
  virtual void perform(PowerAction action, std::string_view device_name) = 0;
};

}  // namespace quillmere::power
