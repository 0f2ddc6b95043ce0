// Quillmere PC: the tray application. Starts once per user, logs into the settings folder, runs
// the core service with this desktop's screen, input and encoder, and hands the main thread to
// the event loop. The tray's quit and the signals of a logout, Ctrl+C or a closed terminal
// (SIGTERM, SIGINT, SIGHUP) end it the same way, in order: the service (which says goodbye to
// every phone), the loop, the worker threads, the runtime, the reaper, the toolkit.
// Exit status: 0 after a quit, and for a second instance (which leaves quietly); 1 for a start
// that fails: a Wayland session or no X display (told on standard error and in a notification),
// no settings folder (standard error), a settings folder or keyring that cannot be used, or a
// tray icon that cannot be made (an alert).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app_dirs.hpp"
#include "app/bridge.hpp"
#include "app/desktop_parts.hpp"
#include "app/dialogs/alerts.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/pair_alert.hpp"
#include "app/event_loop.hpp"
#include "app/log_file.hpp"
#include "app/restart_signin.hpp"
#include "app/settings_change.hpp"
#include "app/single_instance.hpp"
#include "app/start_failure.hpp"
#include "app/system_checks.hpp"
#include "app/workers.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "core/service/service.hpp"
#include "platform/autostart.hpp"
#include "platform/display.hpp"
#include "platform/notify.hpp"
#include "platform/reaper.hpp"
#include "platform/tray_toolkit.hpp"
#include "platform/ui.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

namespace qm = quillmere;
using qm::user_event::UserEvent;

constexpr int kSecondInstanceSleeps = 15;
constexpr std::chrono::milliseconds kSecondInstanceSleep{200};

std::shared_ptr<spdlog::logger> logger() { return qm::log::get("quillmere_pc"); }

// Why this desktop cannot be served: the line for standard error and the notice.
struct Refusal {
  std::string line;
  std::string_view notice;
};

// Why this desktop cannot be served, none when it can: capture and input need an X11 display.
std::optional<Refusal> no_desktop() {
  namespace failure = qm::start_failure;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::string_view(session) == "wayland") {
    return Refusal{"Quillmere PC: this is a Wayland session; it needs an X11 desktop session.", failure::kWaylandNotice};
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return Refusal{"Quillmere PC: no X display (DISPLAY is not set); it needs an X11 desktop.", failure::kNoDisplayNotice};
  }
  if (!qm::display::Display::create().ok()) {
    return Refusal{std::string("Quillmere PC: cannot open the X display ") + display + "; it needs an X11 desktop.",
                   failure::kDisplayRefusedNotice};
  }
  return std::nullopt;
}

// The icon cannot show until the panel has a tray; phones are served meanwhile.
void no_tray_host(qm::reaper::Reaper& children) {
  logger()->warn("패널에 트레이가 없어 아이콘을 보일 수 없습니다. 트레이가 생기면 아이콘이 나타납니다");
  std::fprintf(stderr, "Quillmere PC: the panel has no system tray; phones are served, and the icon appears once it has one.\n");
  (void)qm::notify::tray_toast(children, qm::dialogs::kTitle, qm::start_failure::kNoTrayNotice);
}

// No phone paired and the first QR window never shown.
bool first_qr(qm::identity::SharedStore& store) {
  auto guard = store.lock();
  if (!guard->devices().empty()) return false;
  return !guard->settings().first_qr_shown;
}

// The application from the toolkit's start to the end of its quit; its exit status.
int run_desktop(int argc, char** argv, const std::filesystem::path& folder) {
  // The toolkit first: the dialogs of a failed start need it. Declared in the order they are
  // needed, these go in reverse at the end: the runtime (whose threads may still reach the
  // reaper and the alerts), the workers, the reaper, the alerts, the toolkit.
  qm::ui::App app(argc, argv);
  const qm::alerts::Alerts alerts;
  const auto children = std::make_shared<qm::reaper::Reaper>();
  qm::workers::Workers workers;
  qm::rt::runtime::Runtime runtime;

  auto config = qm::service::ServiceConfig::production(folder);
  const auto parts = qm::desktop_parts::install(config.server, qm::desktop_parts::Options::of_this_user(), children);

  const auto toast = [children](std::string_view title, std::string_view text) {
    (void)qm::notify::tray_toast(*children, title, text);
  };
  auto pairing = qm::pair_alert::AlertPairingUi::create(alerts, toast);
  auto lan_gate = config.server.lan_gate;
  auto started = runtime.block_on([&]() { return qm::service::run(config, pairing); });
  if (!started.ok()) {
    logger()->error("시작하지 못했습니다: {}", started.error().text);
    qm::dialogs::show_error(alerts, qm::start_failure::folder_alert_text(folder, started.error()));
    qm::ui::App::quit();  // once the error is closed
    (void)app.exec();
    return qm::start_failure::kFailedStart;
  }
  qm::service::ServiceHandle& handle = *started;
  auto& store = *handle.store();

  const auto stored = store.lock()->settings();
  // The entry follows the setting and names the executable that runs now (an installed one
  // replaces an earlier build's).
  if (const auto changed = qm::autostart::set_launch_at_login(stored.launch_at_login); !changed.ok()) {
    logger()->warn("자동 실행 설정 실패: {}", changed.error());
  }
  const auto desk = qm::settings_change::Desk::production(alerts, *children);
  if (store.lock()->settings().allow_remote && !desk.keep_awake(true).ok()) logger()->warn("절전 막기 설정 실패");

  auto viewing = std::make_shared<std::atomic<bool>>(false);
  qm::event_loop::Start start{
      .runtime = &runtime,
      .workers = &workers,
      .children = children.get(),
      .alerts = alerts,
      .service = std::move(handle),
      .pairing = pairing,
      .lan_gate = lan_gate,
      .viewing = viewing,
      .probe = std::nullopt,
      .default_roots = parts.default_roots,
      .first_qr = false,
  };
  qm::service::ServiceHandle& service = *start.service;
  auto status = service.status_watch();
  auto events = service.events();
  // Events go to the main thread in the order posted; those before the loop's start wait.
  std::shared_ptr<qm::event_loop::Loop> loop;
  auto deliver = [&loop](UserEvent event) {
    qm::ui::post([&loop, event = std::move(event)]() mutable {
      if (loop) loop->handle(std::move(event));
    });
  };
  loop = std::make_shared<qm::event_loop::Loop>(std::move(start), desk, [] { return qm::tray_toolkit::desktop_toolkit(); },
                                                deliver);
  loop->on_quit = [] { qm::ui::App::quit(); };
  // The loop's start is the first event in the main thread's queue. A start that failed shows
  // why; the process ends once that is closed.
  bool tray_failed = false;
  qm::ui::post([&loop, &tray_failed, children] {
    if (!loop->start()) {
      tray_failed = true;
      qm::ui::App::quit();
    } else if (!qm::tray_toolkit::tray_host_present()) {
      no_tray_host(*children);
    }
    loop->animate();
  });
  // A quit signal takes the tray's quit, queued behind the loop's start.
  const qm::ui::QuitSignals quit_signals([proxy = loop->proxy()](std::string_view signal) {
    logger()->info("{} 신호로 종료합니다", signal);
    (void)proxy.post(UserEvent{UserEvent::Action{qm::tray::Action{qm::tray::Action::Quit{}}}});
  });
  logger()->warn("다시 실행했을 때 창을 띄우는 신호를 들을 수 없습니다");

  auto bridge = qm::rt::task::spawn(runtime.executor(), [proxy = loop->proxy(), status = std::move(status),
                                                         events = std::move(events), viewing]() mutable {
    return qm::bridge::run(proxy, std::move(status), std::move(events), viewing);
  });
  qm::system_checks::check_firewall(workers, loop->proxy(), true);
  qm::system_checks::check_rdp_port(workers, loop->proxy());
  qm::system_checks::check_network(workers, loop->proxy());
  qm::system_checks::start_tickers(workers, loop->proxy(), loop->proxy());
  logger()->info("Store 판(포장된 상태): {}", false);
  logger()->info("다시 시작 뒤 자동 로그인: {}", qm::restart_signin::name(qm::restart_signin::state()));
  auto probe = qm::system_checks::FolderProbe::start(workers, parts.gate, loop->proxy());
  probe.send(qm::system_checks::folders_to_try(store.lock()->settings(), parts.default_roots));
  loop->set_probe(std::move(probe));
  loop->set_first_qr(first_qr(store));

  (void)app.exec();
  // Unless the quit action ran, the quit closes the windows still open and stops the service; the
  // bridge ends with it, and the loop goes: every later post fails, so the workers' threads end.
  if (!loop->ended()) loop->quit();
  (void)runtime.block_on([&]() { return bridge.abort_and_join(); });
  loop.reset();
  workers.close();
  return tray_failed ? qm::start_failure::kFailedStart : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const qm::fd::Fd lock(qm::single_instance::acquire(qm::single_instance::kName));
  if (!lock.ok()) {
    for (int i = 0; i < kSecondInstanceSleeps; ++i) std::this_thread::sleep_for(kSecondInstanceSleep);
    return 0;
  }
  if (const auto why = no_desktop()) {
    std::fprintf(stderr, "%s\n", why->line.c_str());
    // Started from a menu or at login, nobody reads standard error.
    (void)qm::notify::toast_and_wait(qm::dialogs::kTitle, why->notice);
    return qm::start_failure::kFailedStart;
  }
  const auto folder = qm::app_dirs::settings_folder();
  if (!folder.ok()) {
    std::fprintf(stderr, "Quillmere PC: no settings folder: %s\n", folder.error().c_str());
    return qm::start_failure::kFailedStart;
  }
  (void)qm::log_file::install(*folder / "logs");
  logger()->info("Quillmere PC 시작, 설정 폴더 {}", folder->string());
  const int status = run_desktop(argc, argv, *folder);
  logger()->info("Quillmere PC 종료");
  spdlog::shutdown();  // the last lines reach the file
  return status;
}
