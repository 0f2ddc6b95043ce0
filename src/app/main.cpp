// Quillmere PC: the tray application. Starts once per user, logs into the settings folder, runs
// the core service with this desktop's screen, input and encoder, and hands the main thread to
// the event loop. Every exit has status 0.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app_dirs.hpp"
#include "app/bridge.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/event_loop.hpp"
#include "app/firewall.hpp"
#include "app/desktop/desktop_input.hpp"
#include "app/log_file.hpp"
#include "app/dialogs/pair_alert.hpp"
#include "app/desktop/rdp_host.hpp"
#include "app/desktop/desktop_screen.hpp"
#include "app/settings_change.hpp"
#include "app/single_instance.hpp"
#include "app/system_checks.hpp"
#include "app/desktop/desktop_video.hpp"
#include "core/files/browse.hpp"
#include "base/log.hpp"
#include "core/remote/relay.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "core/service/service.hpp"
#include "platform/autostart.hpp"
#include "platform/display.hpp"
#include "platform/events.hpp"
#include "platform/tray_toolkit.hpp"
#include "platform/ui.hpp"

namespace {

namespace qm = quillmere;
using qm::user_event::UserEvent;

constexpr int kSecondInstanceSleeps = 15;
constexpr std::chrono::milliseconds kSecondInstanceSleep{200};

std::shared_ptr<spdlog::logger> logger() { return qm::log::get("quillmere_pc"); }

// Why this desktop cannot be served, none when it can: capture and input need an X11 display.
std::optional<std::string> no_desktop() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::string_view(session) == "wayland") {
    return "Quillmere PC: this is a Wayland session; it needs an X11 desktop session.";
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "Quillmere PC: no X display (DISPLAY is not set); it needs an X11 desktop.";
  if (!qm::display::Display::create().ok()) {
    return std::string("Quillmere PC: cannot open the X display ") + display + "; it needs an X11 desktop.";
  }
  return std::nullopt;
}

// No phone paired and the first QR window never shown.
bool first_qr(qm::identity::SharedStore& store) {
  auto guard = store.lock();
  if (!guard->devices().empty()) return false;
  return !guard->settings().first_qr_shown;
}

}  // namespace

int main(int argc, char** argv) {
  const int lock = qm::single_instance::acquire(qm::single_instance::kName);
  if (lock < 0) {
    for (int i = 0; i < kSecondInstanceSleeps; ++i) std::this_thread::sleep_for(kSecondInstanceSleep);
    return 0;
  }
  if (const auto why = no_desktop()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 0;
  }
  const auto folder = qm::app_dirs::settings_folder();
  if (!folder.ok()) {
    std::fprintf(stderr, "Quillmere PC: no settings folder: %s\n", folder.error().c_str());
    return 0;
  }
  (void)qm::log_file::install(*folder / "logs");
  logger()->info("Quillmere PC 시작, 설정 폴더 {}", folder->string());

  // The toolkit first: the dialogs of a failed start need it.
  qm::ui::App app(argc, argv);
  qm::rt::runtime::Runtime runtime;

  auto config = qm::service::ServiceConfig::production(*folder);
  auto& server = config.server;
  if (auto display = qm::display::Display::create(); display.ok()) {
    server.screen = std::make_shared<qm::desktop_screen::DesktopScreen>(*display);
  } else {
    logger()->warn("화면을 열지 못함: {}", display.error());
  }
  if (auto events = qm::events::Events::create(); events.ok()) {
    server.input = std::make_shared<qm::desktop_input::DesktopInput>(*events);
  } else {
    logger()->warn("입력을 열지 못함: {}", events.error());
  }
  if (qm::desktop_video::probe()) server.video = std::make_shared<qm::desktop_video::DesktopVideoEncoders>();
  server.rdp = std::make_shared<qm::rdp_host::DesktopRdpHost>();
  auto gate = std::make_shared<qm::browse::FolderGate>();
  server.browse_gate = gate;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') server.shared_folder = qm::browse::receive_folder(home);
  server.browse_roots = qm::browse::default_roots();
  server.rdp_offered = false;
  if (server.relay) (void)server.relay->override_url(std::getenv(qm::relay::kUrlVariable));
  server.bt_address.reset();
  logger()->info("블루투스 주소: {}", "None");

  auto pairing = qm::pair_alert::AlertPairingUi::create();
  auto lan_gate = server.lan_gate;
  const auto default_roots = server.browse_roots;
  auto started = runtime.block_on([&]() { return qm::service::run(config, pairing); });
  if (!started.ok()) {
    qm::dialogs::show_error("설정 폴더를 열 수 없어 시작하지 못했습니다.\n\n" + folder->string() + "\n" +
                            started.error().text);
    spdlog::default_logger()->flush();
    ::close(lock);
    return 0;
  }
  qm::service::ServiceHandle& handle = *started;
  auto& store = *handle.store();

  const auto stored = store.lock()->settings();
  if (qm::autostart::launch_at_login() != stored.launch_at_login) {
    const auto changed = qm::autostart::set_launch_at_login(stored.launch_at_login);
    if (!changed.ok()) logger()->warn("자동 실행 설정 실패: {}", changed.error());
  }
  const auto desk = qm::settings_change::Desk::production();
  {
    const auto now = store.lock()->settings();
    qm::firewall::set_direct_wanted(now.allow_remote && now.allow_direct);
  }
  if (store.lock()->settings().allow_remote && !desk.keep_awake(true).ok()) logger()->warn("절전 막기 설정 실패");

  auto viewing = std::make_shared<std::atomic<bool>>(false);
  qm::event_loop::Start start{
      .runtime = &runtime,
      .service = std::move(handle),
      .pairing = pairing,
      .lan_gate = lan_gate,
      .viewing = viewing,
      .probe = std::nullopt,
      .default_roots = default_roots,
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
  // The loop's start is the first event in the main thread's queue.
  qm::ui::post([&loop] {
    if (!loop->start()) qm::ui::App::quit();
    loop->animate();
  });
  logger()->warn("다시 실행했을 때 창을 띄우는 신호를 들을 수 없습니다");

  auto bridge = qm::rt::task::spawn(runtime.executor(), [proxy = loop->proxy(), status = std::move(status),
                                                         events = std::move(events), viewing]() mutable {
    return qm::bridge::run(proxy, std::move(status), std::move(events), viewing);
  });
  (void)bridge;
  qm::system_checks::check_firewall(loop->proxy(), true);
  qm::system_checks::check_rdp_port(loop->proxy());
  qm::system_checks::check_network(loop->proxy());
  qm::system_checks::start_tickers(loop->proxy(), loop->proxy());
  logger()->info("Store 판(포장된 상태): {}", false);
  logger()->info("다시 시작 뒤 자동 로그인: {}", "NotOff");
  auto probe = qm::system_checks::FolderProbe::start(gate, loop->proxy());
  probe.send(qm::event_loop::folders_to_try(store.lock()->settings(), default_roots));
  loop->set_probe(std::move(probe));
  loop->set_first_qr(first_qr(store));

  (void)app.exec();
  // Threads that post may still run: end here, without running destructors under them.
  loop.reset();
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
