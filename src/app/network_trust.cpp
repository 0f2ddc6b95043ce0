#include "app/network_trust.hpp"

#include <algorithm>

#include "app/tray/tray.hpp"

namespace quillmere::network_trust {
namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void erase_all(std::vector<std::string>& ids, std::string_view id) {
  std::erase_if(ids, [&](const std::string& entry) { return entry == id; });
}

bool any_private(const std::vector<Net>& nets) {
  return std::any_of(nets.begin(), nets.end(), [](const Net& net) { return net.category == NetCategory::Private; });
}

std::vector<const Net*> publics(const std::vector<Net>& nets) {
  std::vector<const Net*> found;
  for (const Net& net : nets) {
    if (net.category == NetCategory::Public) found.push_back(&net);
  }
  return found;
}

const char* category_name(NetCategory category) {
  switch (category) {
    case NetCategory::Public: return "Public";
    case NetCategory::Private: return "Private";
    case NetCategory::Domain: return "Domain";
  }
  return "?";
}

std::string describe(const Net& net) {
  return "Net { id: \"" + net.id + "\", name: \"" + net.name + "\", category: " + category_name(net.category) + " }";
}

}  // namespace

LanDecision lan_decision(const std::vector<Net>& nets, const settings::Settings& settings) {
  if (nets.empty() || any_private(nets)) return {LanDecision::Open{}};
  const auto open = publics(nets);
  if (open.empty()) return {LanDecision::Company{}};
  for (const Net* net : open) {
    if (listed(settings.trusted_networks, net->id)) return {LanDecision::Open{}};
  }
  for (const Net* net : open) {
    if (!listed(settings.declined_networks, net->id)) return {LanDecision::Ask{*net}};
  }
  return {LanDecision::Closed{*open.front()}};
}

std::optional<TrayNetwork> tray_network(const std::vector<Net>& nets, const settings::Settings& settings) {
  if (nets.empty() || any_private(nets)) return std::nullopt;
  const auto open = publics(nets);
  if (open.empty()) return std::nullopt;
  for (const Net* net : open) {
    if (listed(settings.trusted_networks, net->id)) return TrayNetwork{*net, true};
  }
  return TrayNetwork{*open.front(), false};
}

std::string trust_menu_text(std::string_view name) {
  return "이 네트워크('" + tray::escape_mnemonics(name) + "')에서 폰 연결 받기";
}

std::string ask_text(std::string_view name) {
  return "이 PC가 공용 네트워크 '" + std::string(name) +
         "'에\n연결되어 있습니다.\n\n집이나 사무실처럼 믿을 수 있는 곳이면 받고\n카페나 공항이면 [받지 않기]를 눌러 "
         "주세요.\n나중에 트레이 메뉴에서 바꿀 수 있습니다.\n\n이 네트워크에서 폰 연결을 받을까요?";
}

void remember(std::vector<std::string>& ids, std::string_view id) {
  erase_all(ids, id);
  ids.emplace_back(id);
  if (ids.size() > kMaxRemembered) ids.erase(ids.begin(), ids.end() - kMaxRemembered);
}

void trust(settings::Settings& settings, std::string_view id) {
  erase_all(settings.declined_networks, id);
  remember(settings.trusted_networks, id);
}

void decline(settings::Settings& settings, std::string_view id) {
  erase_all(settings.trusted_networks, id);
  remember(settings.declined_networks, id);
}

std::string describe(const LanDecision& decision) {
  struct Describe {
    std::string operator()(LanDecision::Open) const { return "Open"; }
    std::string operator()(const LanDecision::Ask& ask) const { return "Ask(" + describe(ask.net) + ")"; }
    std::string operator()(const LanDecision::Closed& closed) const { return "Closed(" + describe(closed.net) + ")"; }
    std::string operator()(LanDecision::Company) const { return "Company"; }
  };
  return std::visit(Describe{}, decision.kind);
}

}  // namespace quillmere::network_trust
