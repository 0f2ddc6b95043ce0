// The event loop on a real desktop: the service runs on loopback, the tray is a fake toolkit that
// is clicked as the user clicks (or the desktop's own, clicked with the pointer), events come
// from other threads through the loop's proxies, and a recording desk takes the notices and
// windows. The loop runs on the main thread, as in the application; the test reads its state
// there too. Screenshots are left in the working folder.

#include "app/event_loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop_test_harness.hpp"
#include "app/desktop_test_pairing.hpp"
#include "app/tray/qr_window.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/network_trust.hpp"
#include "rt/time.hpp"
#include "platform/ui.hpp"
#include "support/fake_tray_toolkit.hpp"
#include "support/loopback_service.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::event_loop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeToolkit;
using user_event::UserEvent;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Runs `work` on the main thread and waits for it.
void on_main(const std::function<void()>& work) {
  std::promise<void> done;
  ui::post([&] {
    work();
    done.set_value();
  });
  done.get_future().get();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the loop showed on the desktop, in order.
struct Shown {
  std::mutex lock;
  std::vector<std::string> errors, infos, toasts;

  std::vector<std::string> of(std::vector<std::string> Shown::*list) {
    std::lock_guard hold(lock);
    return this->*list;
  }
};

class LoopOnTheDesktop : public ::testing::Test {
 protected:
  // Starts the service and the loop (on the main thread) with a fake tray, or the desktop's;
  // false when the loop's start failed. A tray that refuses an item fails before the loop uses
  // the service, which is then not started.
  bool start(std::optional<int> refuse_create_at = std::nullopt, bool desktop_tray = false) {
    std::optional<service::ServiceHandle> service;
    if (!refuse_create_at) {
      auto started = runtime.block_on([&]() -> asio::awaitable<Result<service::ServiceHandle, identity::Error>> {
        co_return co_await service::run(config, pairing);
      });
      if (!started.ok()) throw std::runtime_error("the service did not start");
      for (int i = 0; i < 400 && !std::holds_alternative<service::ServiceStatus::Running>(started->status().kind); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      store = started->store();
      open_numbers = started->number_opener(qr_window::kNumberWindow);
      numbers_open = started->number_window_query();
      service.emplace(std::move(*started));
    }
    Start begin{.runtime = &runtime,
                .workers = &workers,
                .children = &children,
                .alerts = alerts,
                .service = std::move(service),
                .pairing = pairing,
                .lan_gate = config.server.lan_gate,
                .viewing = std::make_shared<std::atomic<bool>>(false),
                .probe = std::nullopt,
                .default_roots = {},
                .first_qr = false};
    bool ok = false;
    on_main([&] {
      loop = std::make_unique<Loop>(
          std::move(begin), desk(),
          [this, refuse_create_at, desktop_tray]() -> std::unique_ptr<tray_toolkit::Toolkit> {
            if (desktop_tray) return tray_toolkit::desktop_toolkit();
            auto toolkit = std::make_unique<FakeToolkit>();
            toolkit->refuse_create_at = refuse_create_at;
            fake = toolkit.get();
            return toolkit;
          },
          [this](UserEvent event) {
            ui::post([this, event = std::move(event)]() mutable {
              if (loop) loop->handle(std::move(event));
            });
          });
      loop->on_quit = [this] { quit_called = true; };
      ok = loop->start();
    });
    return ok;
  }

  settings_change::Desk desk() {
    return settings_change::Desk{
        .show_error = [this](std::string_view text) { add(&Shown::errors, text); },
        .show_info_async = [this](std::string_view text) { add(&Shown::infos, text); },
        .tray_toast =
            [this](std::string_view, std::string_view text) {
              add(&Shown::toasts, text);
              return true;
            },
        .keep_awake = [](bool) -> Status<std::string> { return Unit{}; },
    };
  }
  void add(std::vector<std::string> Shown::*list, std::string_view text) {
    std::lock_guard hold(shown.lock);
    (shown.*list).emplace_back(text);
  }

  // Posts from this (worker) thread, then waits until the main thread has handled it.
  void post(UserEvent event) {
    ASSERT_TRUE(loop->proxy().post(std::move(event)));
    on_main([] {});
  }
  // Clicks a tray item on the main thread as the user does, and waits for the click's handling.
  void click(tray::Id tray::Tray::Items::*item) {
    on_main([&] { fake->click(loop->tray()->items().*item); });
    on_main([] {});
  }
  settings::Settings settings() { return store->lock()->settings(); }
  // A main-thread read of the fake tray.
  template <class F>
  auto tray_state(F read) {
    decltype(read()) got;
    on_main([&] { got = read(); });
    return got;
  }
  bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 500; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return check();
  }

  // Quits through the tray menu, which stops the service.
  void quit() {
    click(&tray::Tray::Items::quit);
    EXPECT_TRUE(quit_called);
  }

  // On the main thread, once the toolkit's loop has ended.
  void TearDown() override { loop.reset(); }

  test::TempDir temp{"event-loop-desktop"};
  service::ServiceConfig config = test::loopback_service(temp.path() / "settings");
  alerts::Alerts alerts;
  reaper::Reaper children;
  workers::Workers workers;
  rt::runtime::Runtime runtime;
  std::shared_ptr<pair_alert::AlertPairingUi> pairing =
      pair_alert::AlertPairingUi::create(alerts, [](std::string_view, std::string_view) {});
  std::unique_ptr<Loop> loop;
  FakeToolkit* fake = nullptr;
  std::shared_ptr<identity::SharedStore> store;
  std::function<bool()> open_numbers;  // the service's number window, for 2 minutes
  std::function<bool()> numbers_open;
  std::atomic<bool> quit_called = false;
  Shown shown;
};


// The settings file replaced by a folder: every save fails until it is given back.
void break_saves(const fs::path& folder) {
  fs::remove(folder / "settings.json");
  fs::create_directories(folder / "settings.json" / "in the way");
}

TEST_F(LoopOnTheDesktop, MenuChoicesAreSavedAndAFailedSaveChangesNothingButShowsWhy) {
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    const auto screen_view = [this] { return fake->nodes.at(loop->tray()->items().screen_view).checked; };
    ASSERT_TRUE(tray_state(screen_view));

    click(&tray::Tray::Items::screen_view);
    EXPECT_FALSE(settings().allow_screen_view);
    EXPECT_FALSE(tray_state(screen_view));
    const auto saved = settings::read(read_file(config.server.dir / "settings.json"));
    ASSERT_TRUE(saved.ok());
    EXPECT_FALSE(saved->allow_screen_view);
    // Read to off needs no question.
    const auto off = [this] { return loop->tray()->items().file_modes[0]; };
    on_main([&] { fake->click(off()); });
    on_main([] {});
    EXPECT_EQ(settings().file_access, settings::FileAccess::Off);

    break_saves(config.server.dir);
    click(&tray::Tray::Items::screen_view);
    const auto errors = shown.of(&Shown::errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("설정을 저장하지 못했습니다.\n", 0), 0u) << errors[0];
    EXPECT_FALSE(settings().allow_screen_view) << "the failed save changed the setting";
    EXPECT_FALSE(tray_state(screen_view)) << "the menu shows a change that was not saved";
    quit();
  });
}

TEST_F(LoopOnTheDesktop, NoticesAreShownOnceOrOncePerRepeatWindow) {
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    post(UserEvent{UserEvent::ViewStarted{}});
    post(UserEvent{UserEvent::ViewStarted{}});
    post(UserEvent{UserEvent::RemoteConnected{"거실 폰"}});
    post(UserEvent{UserEvent::RemoteConnected{"거실 폰"}});
    post(UserEvent{UserEvent::RemoteConnected{"안방 폰"}});
    post(UserEvent{UserEvent::RelaySeatTaken{}});
    post(UserEvent{UserEvent::RelaySeatTaken{}});
    const auto toasts = shown.of(&Shown::toasts);
    ASSERT_EQ(toasts.size(), 4u);
    EXPECT_NE(toasts[0].find("화면 보기 허용"), std::string::npos) << toasts[0];
    EXPECT_EQ(toasts[1], dialogs::remote_toast_text("거실 폰"));
    EXPECT_EQ(toasts[2], dialogs::remote_toast_text("안방 폰"));
    EXPECT_EQ(toasts[3], kSeatTakenText);
    EXPECT_TRUE(settings().view_notice_shown) << "the first-view notice would come again after a restart";

    // The firewall's advice: at start-up the long window, once; later reports of the same
    // advice show nothing; the advice's row is in the menu.
    post(UserEvent{UserEvent::Firewall{true, firewall::Advice::AddRule}});
    post(UserEvent{UserEvent::Firewall{false, firewall::Advice::AddRule}});
    EXPECT_EQ(shown.of(&Shown::infos).size(), 1u);
    EXPECT_EQ(shown.of(&Shown::toasts).size(), 4u);
    EXPECT_FALSE(settings().firewall_notice.empty());
    const auto root = tray_state([this] { return fake->render(loop->tray()->items().root); });
    EXPECT_NE(std::find(root.begin(), root.end(), "방화벽에 연결 허용 추가..."), root.end()) << ::testing::PrintToString(root);
    quit();
  });
}

TEST_F(LoopOnTheDesktop, AnUnansweredNetworkIsDeclinedAndClosedUntilTheUserTrustsIt) {
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    const network_trust::Net cafe{"net-cafe", "카페 와이파이", network_trust::NetCategory::Public};
    post(UserEvent{UserEvent::Networks{std::vector{cafe}}});
    // Nobody can be asked here: the answer is no, and phones on that network are not let in.
    ASSERT_TRUE(eventually([&] { return settings().declined_networks == std::vector<std::string>{"net-cafe"}; }));
    on_main([] {});
    EXPECT_FALSE(config.server.lan_gate->is_open());
    const auto row = [this] {
      const auto& node = fake->nodes.at(loop->tray()->items().network);
      return std::pair{node.text, node.checked};
    };
    EXPECT_EQ(tray_state(row), std::pair(network_trust::trust_menu_text("카페 와이파이"), false));

    click(&tray::Tray::Items::network);  // the user trusts it
    ASSERT_TRUE(eventually([&] { return settings().trusted_networks == std::vector<std::string>{"net-cafe"}; }));
    on_main([] {});
    EXPECT_TRUE(settings().declined_networks.empty());
    EXPECT_TRUE(config.server.lan_gate->is_open());
    EXPECT_EQ(tray_state(row).second, true);
    quit();
  });
}

TEST_F(LoopOnTheDesktop, QuitStopsTheServiceAndEveryLaterEventIsDropped) {
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    auto late = loop->proxy();
    quit();
    on_main([&] { EXPECT_TRUE(loop->ended()); });
    EXPECT_FALSE(late.post(UserEvent{UserEvent::ViewStarted{}}));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect({kLoopback, config.server.ports.front()}, refused);
    EXPECT_TRUE(refused) << "the server still listens after quit";
    EXPECT_TRUE(shown.of(&Shown::toasts).empty());
  });
}

// The alerts on screen whose text starts with `start` (asked on the main thread).
int open_alerts(const std::string& start) {
  int count = 0;
  on_main([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      const auto* box = qobject_cast<QMessageBox*>(widget);
      if (box != nullptr && box->isVisible() && box->informativeText().startsWith(QString::fromStdString(start))) {
        ++count;
      }
    }
  });
  return count;
}

// Clicks the button of the alert on screen whose text starts with `start` (on the main thread).
void click_alert(const std::string& start, const std::string& label) {
  on_main([&] {
    for (QMessageBox* box : desktop_test::shown_alerts()) {
      if (box->informativeText().startsWith(QString::fromStdString(start))) return desktop_test::click(*box, label);
    }
    ADD_FAILURE() << "no alert " << start;
  });
}

TEST_F(LoopOnTheDesktop, TheRunningInfoOpensOnceAtATimeAndLeadsToANewPhone) {
  const std::string running = "Quillmere PC가 실행 중입니다.";
  const UserEvent info{UserEvent::Action{tray::Action{tray::Action::RunningInfo{}}}};
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    post(info);
    post(info);
    ASSERT_TRUE(eventually([&] { return open_alerts(running) == 1; }));
    EXPECT_EQ(open_alerts(running), 1) << "asked again while open, it opened twice";
    click_alert(running, "닫기");
    ASSERT_TRUE(eventually([&] { return open_alerts(running) == 0; }));

    // Closed, it opens again; "새 폰 연결" starts a new phone's pairing.
    post(info);
    ASSERT_TRUE(eventually([&] { return open_alerts(running) == 1; }));
    click_alert(running, "새 폰 연결");
    const std::string qr = "폰으로 이 QR 코드를 찍어 새 폰을 연결합니다.";
    const std::string help = "지금부터 2분 동안";
    ASSERT_TRUE(eventually([&] {
      return open_alerts(help) == 1 || open_alerts(qr) == 1;  // the QR window where this computer has a private address
    }));
    click_alert(open_alerts(help) == 1 ? help : qr, open_alerts(help) == 1 ? "확인" : "닫기");
    quit();
  });
}

TEST_F(LoopOnTheDesktop, ATrayThatCannotBeBuiltEndsTheStartWithAnAlert) {
  desktop_test::on_worker([&] {
    EXPECT_FALSE(start(1));
    EXPECT_EQ(shown.of(&Shown::errors), std::vector<std::string>{"트레이 아이콘을 만들 수 없습니다.\nrefused"});
  });
}

}  // namespace
}  // namespace quillmere::event_loop

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
