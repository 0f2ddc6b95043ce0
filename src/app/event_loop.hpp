#pragma once
// The main thread's event loop: the tray, every menu action, and what the loop does with each
// posted UserEvent. Only the main thread touches the loop's state; other threads reach it
// through proxies of its inbox.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/alerts.hpp"
#include "app/dialogs/pair_alert.hpp"
#include "app/firewall.hpp"
#include "app/restart_signin.hpp"
#include "app/network_trust.hpp"
#include "app/settings_change.hpp"
#include "app/system_checks.hpp"
#include "app/tray/tray.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/user_event.hpp"
#include "app/workers.hpp"
#include "core/files/files.hpp"
#include "core/service/service.hpp"
#include "net/net.hpp"
#include "platform/notify.hpp"
#include "platform/reaper.hpp"
#include "platform/tray_toolkit.hpp"
#include "rt/runtime.hpp"

namespace quillmere::event_loop {

inline constexpr std::uint16_t kDefaultPort = 47811;           // told while no server listens
inline constexpr std::chrono::seconds kFirstQrWindow{600};      // the first-run QR window
inline constexpr std::chrono::seconds kNewPhoneWindow{120};
inline constexpr std::string_view kSite = "https://morrowen.kr";  // the maker's web site
inline constexpr std::string_view kSeatTakenText =
    "다른 곳에서 이 PC 이름으로 집 밖 연결을 쓰고 있습니다.\n모르는 일이면 트레이 메뉴의 \"페어링 된 폰\"에서 "
    "폰을 지우고 다시 연결해 주세요.";

// What start-up hands the loop. The runtime, the workers and the reaper outlive it.
struct Start {
  rt::runtime::Runtime* runtime = nullptr;
  workers::Workers* workers = nullptr;   // the checks and links the menu starts
  reaper::Reaper* children = nullptr;    // reaps the programs the menu opens
  alerts::Alerts alerts;                 // the pairing alerts' too
  std::optional<service::ServiceHandle> service;
  std::shared_ptr<pair_alert::AlertPairingUi> pairing;
  std::shared_ptr<net::LanGate> lan_gate;
  std::shared_ptr<std::atomic<bool>> viewing;
  std::optional<system_checks::FolderProbe> probe;
  std::vector<files::Root> default_roots;
  bool first_qr = false;
};

class Loop {
 public:
  using MakeToolkit = std::function<std::unique_ptr<tray_toolkit::Toolkit>()>;
  // `deliver` hands an event to the main thread (which then calls handle).
  Loop(Start start, settings_change::Desk desk, MakeToolkit toolkit, std::function<void(user_event::UserEvent)> deliver);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // A new sending end for a poster.
  user_event::Proxy proxy() const { return user_event::Proxy(inbox_); }

  // The loop's start: builds the tray. False when it could not (the loop must end).
  bool start();
  void handle(user_event::UserEvent event);
  // Runs the icon animation and wakes the loop for its next frame, if any; one wake is pending
  // at a time.
  void animate();
  // The quit action: closes every open window as when its reason ends (a pairing question as a
  // no), stops the service, drops the tray, closes the inbox, then on_quit. Start-up calls it too
  // when the process's loop ended another way.
  void quit();
  // The quit action ran: the service is stopped and the tray gone.
  bool ended() const { return !service_; }
  // Set by the quit action; the process's loop exits then.
  std::function<void()> on_quit;

  tray::Tray* tray() { return tray_.get(); }
  // Set by start-up before the loop runs.
  void set_probe(system_checks::FolderProbe probe) { probe_.emplace(std::move(probe)); }
  void set_first_qr(bool first_qr) { first_qr_ = first_qr; }

 private:
  struct Dispatch;
  struct Act;
  // Carries out the action; `confirmed` when the user answered yes to its question.
  void act(const tray::Action& action, bool confirmed = false);
  // The folder chooser's choice: checked, saved and offered to the phones, or the error shown.
  void add_folder(const std::string& picked);
  void refresh();
  void redraw();
  void apply_network();
  void firewall_report(bool startup, std::optional<firewall::Advice> advice);
  void network_answer(const std::string& id, bool trusted);
  void new_phone();
  void tick();
  identity::SharedStore& store() const { return *service_->store(); }
  settings::Settings settings() const { return store().lock()->settings(); }
  void send_folders(system_checks::Folders folders) const;

  rt::runtime::Runtime* runtime_;
  workers::Workers* workers_;
  reaper::Reaper* children_;
  alerts::Alerts alerts_;
  std::optional<service::ServiceHandle> service_;
  std::shared_ptr<pair_alert::AlertPairingUi> pairing_;
  std::shared_ptr<net::LanGate> lan_gate_;
  std::shared_ptr<std::atomic<bool>> viewing_;
  std::optional<system_checks::FolderProbe> probe_;
  std::vector<files::Root> default_roots_;
  bool first_qr_;
  settings_change::Desk desk_;
  MakeToolkit make_toolkit_;
  std::shared_ptr<user_event::Inbox> inbox_;

  std::unique_ptr<tray::Tray> tray_;
  tray_icon::AnimationClock clock_;
  bool wake_pending_ = false;
  notify::RemoteNotices remote_notices_;
  notify::SeatTakenNotices seat_notices_;
  std::optional<network_trust::LanDecision> last_decision_;
  std::vector<network_trust::Net> nets_;
  std::optional<network_trust::Net> current_network_;
  std::set<std::string> asked_;
  std::optional<firewall::Advice> advice_;
  firewall::RdpPort rdp_port_ = firewall::RdpPort::Closed;
  const restart_signin::RestartSignIn restart_signin_ = restart_signin::state();
  bool rdp_return_pending_ = false;
  bool ticked_ = false;
  // True while the running-info dialog is open; its answer clears it.
  std::shared_ptr<bool> running_info_open_ = std::make_shared<bool>(false);
};

}  // namespace quillmere::event_loop
