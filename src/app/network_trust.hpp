#pragma once
// Which local networks phones may connect from: the decision from the networks this computer is
// on and the user's stored answers, the network the tray's trust row is about, and the texts of
// that row and of the question. Pure; the event loop applies the results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/state/settings.hpp"

namespace quillmere::network_trust {

inline constexpr std::size_t kMaxRemembered = 32;  // ids kept per answer list

enum class NetCategory : std::uint8_t { Public = 0, Private = 1, Domain = 2 };

struct Net {
  std::string id;    // compared byte for byte with the stored lists
  std::string name;  // shown to the user
  NetCategory category = NetCategory::Public;
  friend bool operator==(const Net&, const Net&) = default;
};

struct LanDecision {
  struct Open {
    friend bool operator==(Open, Open) = default;
  };
  struct Ask {
    Net net;
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  struct Closed {
    Net net;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Company {
    friend bool operator==(Company, Company) = default;
  };
  std::variant<Open, Ask, Closed, Company> kind;
  bool is_open() const { return std::holds_alternative<Open>(kind); }
  friend bool operator==(const LanDecision&, const LanDecision&) = default;
};

// The public network the tray row is about, and whether it is trusted.
using TrayNetwork = std::pair<Net, bool>;

LanDecision lan_decision(const std::vector<Net>& nets, const settings::Settings& settings);
std::optional<TrayNetwork> tray_network(const std::vector<Net>& nets, const settings::Settings& settings);

std::string trust_menu_text(std::string_view name);
std::string ask_text(std::string_view name);

// Moves the id to the end of the list, keeping the newest kMaxRemembered.
void remember(std::vector<std::string>& ids, std::string_view id);
void trust(settings::Settings& settings, std::string_view id);
void decline(settings::Settings& settings, std::string_view id);

// The decision as log lines print it: "Open", "Ask(Net { id: .., name: .., category: Public })".
std::string describe(const LanDecision& decision);

}  // namespace quillmere::network_trust
