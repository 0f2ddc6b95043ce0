/*
 * Collects service state and stored settings into a View and words it for display. The function
 * view reads the service through facts_of, copies what it needs from the locked Store and passes
 * the copies to view_of, which touches neither service nor lock. The text functions work from
 * their arguments alone, so equal input gives equal text.
 */
#include "app/tray/tray_view.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace quillmere::tray_view {
namespace {

constexpr std::string_view kTooltipPrefix = "Quillmere PC - ";

// In UTF-8, every byte after the first of a multi-byte character has the form 10xxxxxx.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// UTF-16 code units of valid UTF-8: a four-byte sequence is a surrogate pair.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) {
    if (is_continuation(byte)) continue;
    // Only lead bytes get here, and 0xF0 or above starts a four-byte sequence. The cast matters
    // where char is signed: such a byte would be negative and count as one unit.
    units += static_cast<unsigned char>(byte) >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Strips continuation bytes, then the lead byte: for the three-byte "가" the loop takes two and the
// last pop one. Empty text stays empty.
void drop_last_character(std::string& text) {
  while (!text.empty() && is_continuation(text.back())) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace

ServiceFacts facts_of(const service::ServiceHandle& handle) {
  // Filled by position, so the order here must follow the declaration order of ServiceFacts.
  return ServiceFacts{handle.status(),       handle.active_device(), handle.active_remote(),
                      handle.relay_status(), handle.direct_status(), handle.rdp_now().availability};
}

View view_of(const std::vector<identity::PairedDevice>& devices, const settings::Settings& settings,
             const ServiceFacts& facts, bool viewing) {
  View v;
  for (const auto& device : devices) v.devices.push_back(Device{device.id, device.name});
  if (facts.active_id) {
    // The id stands in as the name, so a connected phone missing from the paired list is still
    // shown. The first device with a matching id replaces it.
    v.active = *facts.active_id;
    for (const auto& device : v.devices) {
      if (device.id == *facts.active_id) {
        v.active = device.name;
        break;
      }
    }
  }
  v.folders = settings.browse_folders;
  v.screen_view = settings.allow_screen_view;
  v.launch_at_login = settings.launch_at_login;
  v.allow_remote = settings.allow_remote;
  v.allow_direct = settings.allow_direct;
  v.allow_rdp = settings.allow_rdp;
  v.file_access = settings.effective_file_access();
  v.status = facts.status;
  v.remote = facts.remote;
  v.relay = facts.relay;
  v.direct = facts.direct;
  v.rdp = facts.rdp;
  v.viewing = viewing;
  return v;
}

View view(const service::ServiceHandle& handle, const std::atomic<bool>& viewing) {
  const ServiceFacts facts = facts_of(handle);
  std::vector<identity::PairedDevice> devices;
  settings::Settings settings;
  {
    // The Store is locked only for the two copies; the guard ends with this block, before the View
    // is put together.
    auto store = handle.store()->lock();
    devices = store->devices();
    settings = store->settings();
  }
  return view_of(devices, settings, facts, viewing.load());
}

std::string status_text(const View& view) {
  return std::visit(
      [&](const auto& status) -> std::string {
        using S = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<S, service::ServiceStatus::Starting>) {
          return "시작하는 중...";
        } else if constexpr (std::is_same_v<S, service::ServiceStatus::Running>) {
          // Without an active phone, the viewing and remote flags are ignored. With one, viewing
          // takes precedence over plain connected.
          if (!view.active) return "연결 대기 중";
          const std::string_view where = view.remote ? " (집 밖)" : "";
          if (view.viewing) return fmt::format("{} 화면 보는 중{}", *view.active, where);
          return fmt::format("{} 연결됨{}", *view.active, where);
        } else if constexpr (std::is_same_v<S, service::ServiceStatus::Retrying>) {
          return "다시 여는 중...";
        } else {
          // Takes every remaining state, so a new alternative in ServiceStatus would read as
          // stopped until given its own branch.
          return "멈춤";
        }
      },
      view.status.kind);
}

std::string tooltip_text(std::string_view status_line) {
  // The prefix takes 15 units, leaving 112 for the status line. Whole characters come off the end
  // until the text fits.
  std::string text = fmt::format("{}{}", kTooltipPrefix, status_line);
  while (utf16_units(text) > kMaxTooltipUnits) drop_last_character(text);
  return text;
}

std::string rdp_status_text(const View& view) {
  // Stands whenever the setting is off, whatever availability the service reports. With the
  // setting on, Off reads as still checking.
  std::string_view word = "꺼짐";
  if (view.allow_rdp) {
    switch (view.rdp) {
      case message::RdpAvailability::Ready: word = "준비됨"; break;
      case message::RdpAvailability::Off: word = "확인하는 중"; break;
      case message::RdpAvailability::Unsupported: word = "이 PC에서는 쓸 수 없음"; break;
      case message::RdpAvailability::Disabled: word = "이 PC의 설정에서 꺼져 있음"; break;
    }
  }
  return fmt::format("원격 화면: {}", word);
}

std::string remote_status_text(const View& view) {
  std::string_view word = "꺼짐";
  if (view.allow_remote) {
    switch (view.relay) {
      // With the setting on, a relay that has not started yet reads as connecting, so the word for
      // off is kept for the setting.
      case relay::RelayStatus::Off:
      case relay::RelayStatus::Connecting: word = "연결하는 중"; break;
      case relay::RelayStatus::Online: word = "켜짐"; break;
      case relay::RelayStatus::Retrying: word = "서버에 연결할 수 없음"; break;
    }
  }
  return fmt::format("집 밖 연결: {}", word);
}

std::string direct_menu_text(bool on, const direct::DirectStatus& direct) {
  if (!on) return "P2P 직접연결 허용 (OFF)";
  const std::string word = std::visit(
      [](const auto& state) -> std::string {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, direct::DirectStatus::Open>) {
          return fmt::format("{}:{}", state.address.address.to_string(), state.address.port);
        } else if constexpr (std::is_same_v<S, direct::DirectStatus::Failed>) {
          switch (state.problem) {
            case direct::DirectProblem::NoGateway: return "공유기가 포트 열기를 지원하지 않음";
            case direct::DirectProblem::NotPublic: return "공유기 앞에 공유기가 하나 더 있음";
            case direct::DirectProblem::Refused: return "공유기가 포트를 열어 주지 않음";
          }
          // Reached only if problem holds none of the listed values; the menu then shows ON with
          // nothing after the dot.
          return "";
        } else {
          // Covers both Off and Opening: the switch is on but no mapping is open yet.
          return "여는 중";
        }
      },
      direct.state);
  return fmt::format("P2P 직접연결 허용 (ON · {})", word);
}

}  // namespace quillmere::tray_view
