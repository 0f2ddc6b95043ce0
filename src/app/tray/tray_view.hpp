#pragma once
// What the tray shows, read at one moment into one value, and the status words made from it for
// the menu, the icon's tooltip and the running-info dialog. Main thread only.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/remote/direct.hpp"
#include "core/state/identity.hpp"
#include "core/remote/relay.hpp"
#include "core/service/service.hpp"
#include "core/state/settings.hpp"
#include "proto/message.hpp"

namespace quillmere::tray_view {

inline constexpr std::size_t kMaxTooltipUnits = 127;  // the tooltip's length, in UTF-16 code units

struct Device {
  std::string id;
  std::string name;
  friend bool operator==(const Device&, const Device&) = default;
};

// The snapshot. Equal when every field is equal, status payloads included.
struct View {
  std::vector<Device> devices;       // the paired phones, in the Store's order
  std::vector<std::string> folders;  // "browseFolders"
  std::optional<std::string> active;  // display name of the connected phone
  service::ServiceStatus status{service::ServiceStatus::Starting{}};
  direct::DirectStatus direct{direct::DirectStatus::Off{}};
  bool remote = false;  // the connected phone came from outside home
  bool screen_view = true;
  bool launch_at_login = true;
  bool viewing = false;  // a phone views the screen now
  bool allow_remote = false;
  bool allow_direct = false;
  bool allow_rdp = false;
  relay::RelayStatus relay = relay::RelayStatus::Off;
  message::RdpAvailability rdp = message::RdpAvailability::Off;
  settings::FileAccess file_access = settings::FileAccess::Off;
  friend bool operator==(const View&, const View&) = default;
};

// What the service reports through its handle.
struct ServiceFacts {
  service::ServiceStatus status{service::ServiceStatus::Starting{}};
  std::optional<std::string> active_id;
  bool remote = false;
  relay::RelayStatus relay = relay::RelayStatus::Off;
  direct::DirectStatus direct{direct::DirectStatus::Off{}};
  message::RdpAvailability rdp = message::RdpAvailability::Off;
};

ServiceFacts facts_of(const service::ServiceHandle& handle);

// The snapshot of the Store's devices and settings, the service's facts and the viewing flag.
View view_of(const std::vector<identity::PairedDevice>& devices, const settings::Settings& settings,
             const ServiceFacts& facts, bool viewing);

// The snapshot now. The handle's facts are read before the Store is locked: the service takes
// its own locks before the Store's, never after.
View view(const service::ServiceHandle& handle, const std::atomic<bool>& viewing);

std::string status_text(const View& view);
// "Quillmere PC - " and the status line, cut to kMaxTooltipUnits without breaking a character.
std::string tooltip_text(std::string_view status_line);
std::string rdp_status_text(const View& view);
std::string remote_status_text(const View& view);
std::string direct_menu_text(bool on, const direct::DirectStatus& direct);

}  // namespace quillmere::tray_view
