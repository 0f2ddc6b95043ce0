/*
 * Turns everything that happens in the desktop app into events handled one at a time. Menu clicks,
 * answers to questions and results of background work are posted through a proxy to the inbox, and
 * handle() passes each to the handler for its kind. Menu events become tray actions, which change
 * the settings, talk to the service or start work whose result comes back as another event.
 * start() has to succeed before there is a tray to update; results that arrive earlier are kept
 * and put in then. quit() empties the service, and from then on events are dropped.
 */
#include "app/event_loop.hpp"

#include <cstdlib>

#include "app/tray/about.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/alerts.hpp"
#include "app/tray/qr_window.hpp"
#include "app/utc_offset.hpp"
#include "app/tray/tray_view.hpp"
#include "core/files/browse.hpp"
#include "base/log.hpp"
#include "platform/autostart.hpp"
#include "platform/launcher.hpp"
#include "platform/ui.hpp"

namespace quillmere::event_loop {
namespace {

using user_event::UserEvent;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::event_loop"); }

inline constexpr std::string_view kNoNoticesText =
    "오픈소스 고지 파일을 찾지 못했습니다.\n설치 폴더의 THIRD-PARTY-NOTICES.txt를 확인해 주세요.";
inline constexpr std::string_view kNoRdpText = "이 PC에서는 원격 화면 모드를 쓸 수 없습니다.";

// Follows the kernel's link to the running program, so the notices file is looked for where the
// program lies, whatever the working directory. When the link cannot be read, open_link shows its
// missing-file text.
std::optional<fs::path> running_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// Opens the target with the desktop's opener. A failure, at the start or when the opener ends,
// comes back to the loop, which shows it.
void open_target(reaper::Reaper& children, const user_event::Proxy& loop, const std::string& target) {
  // Holds copies of the proxy and the target, because the launcher may call it when the opener
  // ends, long after this function has returned.
  auto tell = [loop, target](std::string reason) {
    (void)loop.post(UserEvent{UserEvent::OpenFailed{target, std::move(reason)}});
  };
  const auto opened = launcher::open(children, target, launcher::kOpener, tell);
  if (!opened.ok()) tell(opened.error());
}

// The information link: a page of the web site or the notices file beside the executable.
void open_link(const alerts::Alerts& alerts, reaper::Reaper& children, const user_event::Proxy& loop,
               std::uint8_t link) {
  std::string target;
  if (link == 0) {
    target = std::string(kSite) + "/quillmere-privacy.html";
  } else if (link == 1) {
    target = std::string(kSite) + "/quillmere-program.html#pc";
  } else {
    // Any number other than 0 and 1 ends up here. Both a missing executable path and a missing
    // notices file lead to the same message, and nothing is opened.
    const auto exe = running_executable();
    const auto notices = exe ? about::notices_file(*exe) : std::nullopt;
    if (!notices) {
      dialogs::show_info_async(alerts, kNoNoticesText);
      return;
    }
    target = notices->string();
  }
  open_target(children, loop, target);
}

// The receive folder, made when missing, in the file manager.
void open_received(reaper::Reaper& children, const user_event::Proxy& loop) {
  const char* home = std::getenv("HOME");
  // Without a home directory there is no receive folder to derive, so the click does nothing.
  if (home == nullptr || *home == '\0') return;
  const fs::path folder = browse::receive_folder(home);
  std::error_code error;
  // The error code keeps this from throwing and is not looked at. If the folder could not be made,
  // the target is still handed to the opener, and a failure there is reported.
  fs::create_directories(folder, error);
  open_target(children, loop, folder.string());
}

}  // namespace

// Only takes over what it is given. The tray is built later by start(), the step that can fail and
// report it.
Loop::Loop(Start start, settings_change::Desk desk, MakeToolkit toolkit, std::function<void(UserEvent)> deliver)
    : runtime_(start.runtime),
      workers_(start.workers),
      children_(start.children),
      alerts_(std::move(start.alerts)),
      service_(std::move(start.service)),
      pairing_(std::move(start.pairing)),
      lan_gate_(std::move(start.lan_gate)),
      viewing_(std::move(start.viewing)),
      probe_(std::move(start.probe)),
      default_roots_(std::move(start.default_roots)),
      first_qr_(start.first_qr),
      desk_(std::move(desk)),
      make_toolkit_(std::move(toolkit)),
      inbox_(std::make_shared<user_event::Inbox>(std::move(deliver))) {}

// Proxies are held by workers and alerts and can outlive the loop. quit() closes the inbox too;
// this covers a loop destroyed without it.
Loop::~Loop() { inbox_->close(); }

bool Loop::start() {
  auto built = tray::Tray::build(tray::kIconPixels, make_toolkit_());
  if (!built.ok()) {
    desk_.show_error("트레이 아이콘을 만들 수 없습니다.\n" + built.error());
    return false;
  }
  tray_ = std::move(*built);
  auto clicks = proxy();
  // A click is posted instead of being carried out inside the toolkit's callback, so it takes its
  // turn with the other events and the callback needs no pointer to the loop.
  tray_->toolkit().on_click([clicks](const tray::Id& id) { (void)clicks.post(UserEvent{UserEvent::Menu{id}}); });
  tray_->update(tray_view::view(*service_, *viewing_));
  // The handlers store their result even while there is no tray. The firewall advice, the networks
  // and the RDP port that arrived before this point are put into the menu here.
  tray_->set_firewall(advice_);
  // Until apply_network() has run once, the networks are unknown, and the row is left alone rather
  // than filled from an empty list.
  if (last_decision_) {
    const auto row = network_trust::tray_network(nets_, settings());
    if (row) {
      tray_->set_network(std::pair{network_trust::trust_menu_text(row->first.name), row->second});
    } else {
      tray_->set_network(std::nullopt);
    }
  }
  tray_->set_rdp_port(rdp_port_);
  tray_->set_restart_signin(restart_signin::row_text(restart_signin_, settings().allow_remote));
  alerts_.permission_guide(true);
  return true;
}

void Loop::animate() {
  // One timer at a time. This runs after every handled event, and without the flag each event
  // could start a timer chain of its own.
  if (wake_pending_) return;
  const auto now = tray_icon::Clock::now();
  const auto at = clock_.drive(tray_.get(), now);
  if (!at) return;
  wake_pending_ = true;
  // Rounded up to whole milliseconds: 3.2 ms becomes 4. Rounded down to 3, the timer could fire
  // before the step is due and have to be set again.
  ui::post_after(std::chrono::ceil<std::chrono::milliseconds>(*at - now), [this] {
    wake_pending_ = false;
    animate();
  });
}

// Like redraw(), does nothing before the tray is built or after quit() has emptied both, so
// handlers can call it without checking.
void Loop::refresh() {
  if (tray_ && service_) tray_->update(tray_view::view(*service_, *viewing_));
}

void Loop::redraw() {
  if (tray_ && service_) tray_->redraw(tray_view::view(*service_, *viewing_));
}

void Loop::send_folders(system_checks::Folders folders) const {
  if (probe_) probe_->send(std::move(folders));
}

// Has one overload for each kind of event. std::visit needs them all, so a new kind without a
// handler here does not compile.
struct Loop::Dispatch {
  Loop& loop;

  void operator()(const UserEvent::Menu& menu) const {
    if (loop.tray_) loop.act(loop.tray_->action(menu.id));
  }
  void operator()(const UserEvent::Action& action) const {
    if (loop.tray_) loop.act(action.action);
  }
  void operator()(const UserEvent::StatusChanged&) const { loop.refresh(); }
  void operator()(const UserEvent::ViewStarted&) const {
    settings_change::first_view_notice(loop.store(), loop.desk_);
    loop.refresh();
  }
  void operator()(const UserEvent::RemoteConnected& e) const {
    // The notice may be held back, depending on the name and the time; the menu is refreshed
    // either way.
    if (loop.remote_notices_.should_show(e.name, notify::Clock::now())) settings_change::remote_notice(e.name, loop.desk_);
    loop.refresh();
  }
  void operator()(const UserEvent::Firewall& e) const { loop.firewall_report(e.startup, e.advice); }
  void operator()(const UserEvent::Networks& e) const {
    // No list counts as an empty list, so the gate is decided as if there were no network, instead
    // of keeping the networks of the last report.
    loop.nets_ = e.nets.value_or(std::vector<network_trust::Net>{});
    loop.apply_network();
  }
  void operator()(const UserEvent::NetworkAnswer& e) const { loop.network_answer(e.id, e.trusted); }
  void operator()(const UserEvent::RdpPort& e) const {
    // Kept in the loop as well, so that start() can fill the row when the port was checked before
    // the tray existed.
    loop.rdp_port_ = e.port;
    if (loop.tray_) loop.tray_->set_rdp_port(e.port);
  }
  void operator()(const UserEvent::RelaySeatTaken&) const {
    if (loop.seat_notices_.should_show(notify::Clock::now())) loop.desk_.toast_or_window(kSeatTakenText);
  }
  void operator()(const UserEvent::Tick&) const { loop.tick(); }
  void operator()(const UserEvent::RdpStarted& e) const { settings_change::rdp_notice(e.name, e.remote, loop.desk_); }
  void operator()(const UserEvent::Toast& e) const { (void)loop.desk_.tray_toast(dialogs::kTitle, e.text); }
  // The true is what stops the action from asking its question again. An Action event comes
  // without it, so an action posted that way still asks.
  void operator()(const UserEvent::Confirmed& e) const {
    if (loop.tray_) loop.act(e.action, true);
  }
  void operator()(const UserEvent::FolderPicked& e) const { loop.add_folder(e.path); }
  void operator()(const UserEvent::OpenFailed& e) const {
    logger()->warn("열지 못함 {}: {}", e.target, e.reason);
    loop.desk_.show_error(dialogs::open_failed_text(e.target, e.reason));
  }
  void operator()(const UserEvent::FolderChecked&) const { loop.service_->refresh_files(); }
};

void Loop::handle(UserEvent event) {
  // The handlers rely on this check and use service_ without one of their own.
  if (!service_) return;  // after quit every event is dropped
  std::visit(Dispatch{*this}, event.kind);
  animate();
}

void Loop::firewall_report(bool startup, std::optional<firewall::Advice> advice) {
  advice_ = advice;
  if (tray_) tray_->set_firewall(advice);
  const std::string recorded = settings().firewall_notice;
  const auto notice = firewall::firewall_notice(startup, advice, recorded);
  if (notice && notice->form == firewall::Form::Window) desk_.show_info_async(notice->text);
  if (notice && notice->form == firewall::Form::Notification) desk_.toast_or_window(notice->text);
  // Advice that was not shown is not recorded, so the settings keep naming what the user was last
  // told. When there is no advice at all the code goes on, and the key for that case replaces the
  // old one.
  if (advice && !notice) return;
  const std::string key(firewall::notice_key(advice));
  // The same state reported again writes nothing, so repeated checks do not rewrite the settings.
  if (key == recorded) return;
  settings_change::update_or_warn(store(), [key](settings::Settings& s) { s.firewall_notice = key; },
                                  "방화벽 안내 기록 실패: ");
}

void Loop::apply_network() {
  // One copy serves both the decision and the menu row, so the two cannot come from different
  // settings.
  const settings::Settings now = settings();
  const auto decision = network_trust::lan_decision(nets_, now);
  // The gate is set on every call; only the log line depends on whether the decision has changed.
  lan_gate_->set_open(decision.is_open());
  if (!last_decision_ || *last_decision_ != decision) {
    logger()->info("같은 네트워크 받기: {}", network_trust::describe(decision));
    last_decision_ = decision;
  }
  const auto row = network_trust::tray_network(nets_, now);
  if (tray_) {
    if (row) {
      tray_->set_network(std::pair{network_trust::trust_menu_text(row->first.name), row->second});
    } else {
      tray_->set_network(std::nullopt);
    }
  }
  if (const auto* ask = std::get_if<network_trust::LanDecision::Ask>(&decision.kind)) {
    // The id stays in the set until network_answer() removes it, so further reports in the
    // meantime post no second answer. The answer is posted, not called, because network_answer()
    // runs this function again and this run has not finished.
    if (asked_.insert(ask->net.id).second) {
      // This platform cannot ask: the answer is no, at once.
      (void)proxy().post(UserEvent{UserEvent::NetworkAnswer{ask->net.id, false}});
    }
  }
  // Remembered for the menu's trust item, whose action carries only the tick and not the network
  // it is about.
  current_network_ = row ? std::optional(row->first) : std::nullopt;
}

void Loop::network_answer(const std::string& id, bool trusted) {
  // The answer can also come from the menu, for a network that is not in the set; erasing is then
  // without effect.
  asked_.erase(id);
  settings_change::update_or_warn(
      store(),
      [id, trusted](settings::Settings& s) {
        if (trusted) {
          network_trust::trust(s, id);
        } else {
          network_trust::decline(s, id);
        }
      },
      "네트워크 답을 저장하지 못함: ");
  // The answer works only through the settings: the gate, the menu row and the current network are
  // all worked out again from what is stored now.
  apply_network();
}

void Loop::new_phone() {
  // Opening the window from the menu counts as the first showing, so tick() does not open it again
  // unasked.
  if (first_qr_) {
    first_qr_ = false;
    settings_change::update_or_warn(store(), [](settings::Settings& s) { s.first_qr_shown = true; }, "설정 저장 실패: ");
  }
  const auto computer = qr_window::this_computer();
  // When the QR window cannot be opened, the pairing by number takes its place, for the same
  // length of time.
  if (qr_window::open_qr_window(*service_, pairing_, kNewPhoneWindow, true, computer)) return;
  qr_window::open_number_pairing(service_->number_opener(kNewPhoneWindow), service_->number_window_query(), *pairing_,
                                 kNewPhoneWindow, computer);
}

void Loop::add_folder(const std::string& picked) {
  const auto checked =
      files::check_new_browse_folder(picked, settings().browse_folders, browse::system_folders(), fs::path("/"));
  if (!checked.ok()) {
    desk_.show_error(checked.error());
    return;
  }
  // The folder is saved first. If that fails, the user has been told and neither the probe nor the
  // service hears of it.
  if (!settings_change::update_or_alert(
          store(), [text = *checked](settings::Settings& s) { s.browse_folders.push_back(text); }, desk_)) {
    return;
  }
  // Only the new folder is sent, while a change of the file mode sends the set worked out from all
  // the settings.
  send_folders({fs::path(picked)});
  service_->refresh_files();
  // The picked folder arrives as an event of its own and does not pass through act(), which would
  // otherwise do this.
  redraw();
}

void Loop::tick() {
  // The flag is cleared only once the window has opened, so a failed try is repeated at the next
  // tick. The menu's new_phone() clears it as well.
  if (first_qr_ && qr_window::open_qr_window(*service_, pairing_, kFirstQrWindow, false)) {
    first_qr_ = false;
    settings_change::update_or_warn(store(), [](settings::Settings& s) { s.first_qr_shown = true; }, "설정 저장 실패: ");
  }
  service_->refresh_rdp();
  refresh();
  if (tray_) tray_->set_restart_signin(restart_signin::row_text(restart_signin_, settings().allow_remote));
  // Arms the return notice once, at the first tick. If the notice call then gives false, the flag
  // stays up and the next tick tries again; after a true it is down for good, since ticked_ stays
  // set.
  if (!ticked_) {
    ticked_ = true;
    rdp_return_pending_ = true;
  }
  if (rdp_return_pending_ && tray_) {
    // The offset is looked up only when there are entries whose times have to be shown.
    const std::int32_t offset = service_->rdp_unnotified().empty() ? 0 : utc_offset::utc_offset_secs();
    rdp_return_pending_ = !settings_change::rdp_return_notice(*service_, offset, desk_);
  }
}

void Loop::quit() {
  // Open alerts go first. Answers they post while closing find no service when they are handled
  // and are dropped.
  alerts_.close_all();
  // The service is moved out and its slot emptied before the wait, so nothing can reach it through
  // the loop while it stops. block_on holds this thread until the stop is complete; only then does
  // the icon go, the inbox close and on_quit run.
  auto service = std::move(*service_);
  service_.reset();
  runtime_->block_on([&]() { return std::move(service).stop(); });
  tray_.reset();
  inbox_->close();
  if (on_quit) on_quit();
}

// One handler per menu action; the loop redraws the menu after each. An action with a question
// asks it and ends there; the yes comes back as a Confirmed event, which carries it out.
struct Loop::Act {
  using A = tray::Action;
  Loop& loop;
  bool confirmed = false;  // the user answered yes to the action's question

  identity::SharedStore& store() const { return loop.store(); }
  const service::ServiceHandle& service() const { return *loop.service_; }
  const settings_change::Desk& desk() const { return loop.desk_; }
  const alerts::Alerts& alerts() const { return loop.alerts_; }
  void check_firewall() const { system_checks::check_firewall(*loop.workers_, loop.proxy(), false); }
  // A no leaves everything as it was. For a yes the action goes round once more: Confirmed is
  // posted, act() runs it with the flag set, and the handler reads the settings as they are by
  // then, not as they were when the question was put.
  void ask(const dialogs::Confirmation& question, A action) const {
    dialogs::confirm(alerts(), question, [again = loop.proxy(), action = std::move(action)] {
      (void)again.post(UserEvent{UserEvent::Confirmed{action}});
    });
  }

  void operator()(const A::Quit&) const { loop.quit(); }
  void operator()(const A::RemoveDevice& a) const {
    if (!confirmed) return ask(dialogs::delete_confirmation(a.name), {a});
    // The device is deleted before it is disconnected. The other way round, the phone could
    // connect again as a known device in between. If the deletion fails, the connection is left
    // alone.
    const auto removed = store().remove_device(a.id);
    if (!removed.ok()) {
      desk().show_error("삭제하지 못했습니다.\n" + removed.error().text);
      return;
    }
    service().disconnect_device(a.id, message::ByeReason::Unpaired);
  }
  void operator()(const A::ScreenView& a) const {
    settings_change::update_or_alert(
        store(), [v = a.checked](settings::Settings& s) { s.allow_screen_view = v; }, desk());
  }
  void operator()(const A::AllowRemote& a) const {
    // Only switching on needs a yes; switching off takes effect at once.
    if (a.checked && !confirmed) {
      return ask(dialogs::remote_confirmation(service().active_device().has_value()), {a});
    }
    settings_change::apply_remote(store(), a.checked, desk());
  }
  void operator()(const A::AllowDirect& a) const {
    if (!a.checked) {
      settings_change::update_or_alert(store(), [](settings::Settings& s) { s.allow_direct = false; }, desk());
      check_firewall();
      return;
    }
    if (!confirmed) {
      const auto status = service().status();
      // The question names the port in use when the service is running, and the default port
      // otherwise.
      const auto* running = std::get_if<service::ServiceStatus::Running>(&status.kind);
      return ask(dialogs::direct_confirmation(running ? running->port : kDefaultPort), {a});
    }
    settings_change::update_or_alert(store(), [](settings::Settings& s) { s.allow_direct = true; }, desk());
    check_firewall();
  }
  void operator()(const A::AllowRdp& a) const {
    if (!a.checked) {
      settings_change::apply_rdp(service(), false, desk());
      return;
    }
    // This question returns its answer directly, so there is no second pass through Confirmed. A
    // no or a failed change ends here, before the availability is looked at.
    if (!dialogs::confirm_rdp() || !settings_change::apply_rdp(service(), true, desk())) return;
    if (service().rdp_now().availability == message::RdpAvailability::Unsupported) desk().show_info_async(kNoRdpText);
  }
  void operator()(const A::RecentRdp&) const {
    desk().show_info_async("최근 원격 화면 접속\n\n" +
                           dialogs::rdp_recent_text(service().rdp_recent(), utc_offset::utc_offset_secs()));
  }
  void operator()(const A::RecentRemote&) const {
    desk().show_info_async("최근 집 밖 연결\n\n" +
                           dialogs::rdp_recent_text(service().remote_recent(), utc_offset::utc_offset_secs()));
  }
  void operator()(const A::RecentAll&) const {
    const std::int32_t offset = utc_offset::utc_offset_secs();
    desk().show_info_async("최근 접속 기록\n\n" +
                           dialogs::recent_access_text(dialogs::rdp_recent_text(service().remote_recent(), offset),
                                                       dialogs::rdp_recent_text(service().rdp_recent(), offset)));
  }
  void operator()(const A::LaunchAtLogin& a) const {
    // The system's own entry is changed first and the setting only after that worked, so a failure
    // does not leave a setting that says otherwise.
    const auto changed = autostart::set_launch_at_login(a.checked);
    if (!changed.ok()) {
      desk().show_error("자동 실행을 바꾸지 못했습니다.\n" + changed.error());
      return;
    }
    settings_change::update_or_alert(store(), [v = a.checked](settings::Settings& s) { s.launch_at_login = v; }, desk());
  }
  void operator()(const A::Firewall&) const { check_firewall(); }
  void operator()(const A::TrustNetwork& a) const {
    // Takes the same way as an answer to the network question, so the tick is stored and the gate
    // set in one place. With no current network the click has no effect.
    if (loop.current_network_) {
      (void)loop.proxy().post(UserEvent{UserEvent::NetworkAnswer{loop.current_network_->id, a.checked}});
    }
  }
  void operator()(const A::RdpPort&) const { system_checks::check_rdp_port(*loop.workers_, loop.proxy()); }
  void operator()(const A::RestartSignin&) const {
    if (const auto help = restart_signin::row_help(loop.restart_signin_)) loop.desk_.show_info_async(*help);
  }
  void operator()(const A::NewPhone&) const { loop.new_phone(); }
  void operator()(const A::RunningInfo&) const {
    // The flag is shared with the dialog's answer, which clears it whatever the answer was, so the
    // item works again after the dialog has closed. Until then further clicks are ignored.
    if (*loop.running_info_open_) return;  // the dialog is open
    const auto view = tray_view::view(service(), *loop.viewing_);
    const auto question = dialogs::running_confirmation(about::running_text(
        tray_view::status_text(view), tray_view::remote_status_text(view), tray_view::rdp_status_text(view)));
    *loop.running_info_open_ = true;
    auto answered = [again = loop.proxy(), question, open = loop.running_info_open_](alerts::Answer answer) {
      *open = false;
      if (dialogs::is_yes(question, answer)) (void)again.post(UserEvent{UserEvent::Action{tray::Action{A::NewPhone{}}}});
    };
    (void)alerts().show_dismissible(question.request, std::move(answered));
  }
  // Runs on a worker so that looking for the file and starting the opener do not hold up the loop.
  // The job has its own copies, because this handler object is gone once the action returns.
  void operator()(const A::OpenLink& a) const {
    (void)loop.workers_->spawn(
        [alerts = alerts(), children = loop.children_, again = loop.proxy(), link = a.link](std::stop_token) {
          open_link(alerts, *children, again, link);
        });
  }
  void operator()(const A::CheckPermissions&) const { alerts().permission_guide(false); }
  void operator()(const A::ScreenSharing&) const {}
  void operator()(const A::FileMode& a) const {
    // On the confirmed pass the step is worked out again from the current setting, so a mode that
    // has been reached in the meantime ends at the next line.
    const auto step = settings_change::file_mode_step(loop.settings().effective_file_access(), a.mode);
    if (step == settings_change::FileModeStep::Nothing) return;
    if (step == settings_change::FileModeStep::Confirm && !confirmed) return ask(dialogs::file_write_confirmation(), {a});
    if (!settings_change::update_or_alert(store(), [m = a.mode](settings::Settings& s) { s.file_access = m; }, desk())) {
      return;
    }
    service().refresh_files();
    // Read after the change was saved, so the folders to try follow from the new mode.
    loop.send_folders(system_checks::folders_to_try(loop.settings(), loop.default_roots_));
  }
  void operator()(const A::AddFolder&) const {
    (void)alerts().pick_folder("휴대폰이 둘러볼 폴더 고르기", [again = loop.proxy()](std::optional<std::string> picked) {
      if (picked) (void)again.post(UserEvent{UserEvent::FolderPicked{std::move(*picked)}});
    });
  }
  void operator()(const A::RemoveFolder& a) const {
    if (!confirmed) return ask(dialogs::remove_browse_folder_confirmation(a.path), {a});
    // Removes by value: every equal entry goes, and a path that is no longer in the list changes
    // nothing.
    if (!settings_change::update_or_alert(
            store(), [path = a.path](settings::Settings& s) { std::erase(s.browse_folders, path); }, desk())) {
      return;
    }
    service().refresh_files();
  }
  void operator()(const A::OpenReceived&) const { open_received(*loop.children_, loop.proxy()); }
  void operator()(const A::Nothing&) const {}
};

// The redraw also follows an action that has only asked its question, so the menu shows the state
// as it still is while the answer is awaited.
void Loop::act(const tray::Action& action, bool confirmed) {
  std::visit(Act{*this, confirmed}, action.kind);
  redraw();  // nothing once the quit action ran
}

}  // namespace quillmere::event_loop
