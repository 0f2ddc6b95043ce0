#pragma once
// The tray icon and its menu: built once, refreshed from status snapshots, four advisory rows
// shown when the system checks report, and clicks answered with an Action for the event loop.
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/firewall.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/tray/tray_view.hpp"
#include "platform/tray_toolkit.hpp"

namespace quillmere::tray {

using tray_toolkit::Id;
using Error = tray_toolkit::Error;

inline constexpr std::string_view kVersion = "1.0.9";
inline constexpr std::uint32_t kIconPixels = 16;  // the size the event loop builds with
inline constexpr std::size_t kFolderSeparatorAt = 6;  // in the file submenu
inline constexpr std::size_t kAdvisoryAt = 1;         // in the root menu

// A click, as the event loop carries it out. The variants' order is the dispatch order.
struct Action {
  struct Quit {};
  struct RemoveDevice {
    std::string id;
    std::string name;
  };
  struct ScreenView {
    bool checked;
  };
  struct AllowRemote {
    bool checked;
  };
  struct AllowDirect {
    bool checked;
  };
  struct AllowRdp {
    bool checked;
  };
  struct RecentRdp {};
  struct RecentRemote {};
  struct RecentAll {};
  struct LaunchAtLogin {
    bool checked;
  };
  struct Firewall {
    firewall::Advice advice;
  };
  struct TrustNetwork {
    bool checked;
  };
  struct RdpPort {};
  struct RestartSignin {};
  struct NewPhone {};
  struct RunningInfo {};
  struct OpenLink {
    std::uint8_t link;  // 0 privacy policy, 1 user guide, 2 open-source notices
  };
  struct CheckPermissions {};
  struct ScreenSharing {};
  struct FileMode {
    settings::FileAccess mode;
  };
  struct AddFolder {};
  struct RemoveFolder {
    std::string path;
  };
  struct OpenReceived {};
  struct Nothing {};

  std::variant<Quit, RemoveDevice, ScreenView, AllowRemote, AllowDirect, AllowRdp, RecentRdp, RecentRemote,
               RecentAll, LaunchAtLogin, Firewall, TrustNetwork, RdpPort, RestartSignin, NewPhone, RunningInfo,
               OpenLink, CheckPermissions, ScreenSharing, FileMode, AddFolder, RemoveFolder, OpenReceived, Nothing>
      kind;
};

// "&" written twice, so that the toolkit shows the text as it is.
std::string escape_mnemonics(std::string_view text);

class Tray final : public tray_icon::Animated {
 public:
  // The icons at this size, every item, the menus and the tray icon; the first error.
  static Result<std::unique_ptr<Tray>, Error> build(std::uint32_t icon_pixels,
                                                    std::unique_ptr<tray_toolkit::Toolkit> toolkit);

  // Applies a snapshot; nothing when it equals the last one applied.
  void update(const tray_view::View& view);
  // Forgets the last snapshot, then update: check marks an action did not change go back.
  void redraw(const tray_view::View& view);
  Action action(const Id& clicked) const;

  void set_network(std::optional<std::pair<std::string, bool>> row);
  void set_firewall(std::optional<firewall::Advice> advice);
  void set_rdp_port(firewall::RdpPort port);
  void set_restart_signin(std::optional<std::string_view> text);

  // Shows the icon for the state and frame.
  void draw_icon();
  bool icon_idle() const override { return icons_.state() == tray_icon::IconState::Idle; }
  void next_frame() override;

  tray_toolkit::Toolkit& toolkit() { return *toolkit_; }

  // The fixed items, for the toolkit's ids.
  struct Items {
    Id status, rdp_status, firewall, network, rdp_port, restart_signin, new_phone, devices, screen_view,
        outside, direct, rdp, recent_rdp, recent_remote, recent_all, add_folder, folder_separator,
        open_received, files, launch_at_login, privacy, guide, notices, quit, permissions, screen_sharing, root;
    std::vector<Id> file_modes;  // off, read, write, both
  };
  const Items& items() const { return items_; }

  struct DeviceRow {
    Id item;
    std::string id;
    std::string name;
  };
  struct FolderRow {
    Id item;
    std::string path;
  };
  const std::vector<DeviceRow>& device_rows() const { return devices_; }
  const std::vector<FolderRow>& folder_rows() const { return folders_; }

  Tray(std::unique_ptr<tray_toolkit::Toolkit> toolkit, tray_icon::Icons icons, Items items);

 private:
  void update_folders(const std::vector<std::string>& folders);
  void update_devices(const std::vector<tray_view::Device>& devices);
  // The position of an advisory row: kAdvisoryAt plus one for each shown row above it.
  std::size_t advisory_position(std::size_t rows_above_shown) const;

  std::unique_ptr<tray_toolkit::Toolkit> toolkit_;
  tray_icon::Icons icons_;
  Items items_;
  std::vector<DeviceRow> devices_;
  std::vector<FolderRow> folders_;
  std::optional<tray_view::View> last_;
  std::optional<std::string> restart_signin_;
  bool network_shown_ = false;
  firewall::RdpPort rdp_port_ = firewall::RdpPort::Closed;
  std::optional<firewall::Advice> firewall_;
};

}  // namespace quillmere::tray
