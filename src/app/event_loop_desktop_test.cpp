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
#include "app/tray/qr_image.hpp"
#include "core/files/browse.hpp"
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
  // Waits for `check` to hold, up to `bound`: a long default, reached only when something is broken.
  bool eventually(const std::function<bool()>& check, std::chrono::milliseconds bound = 120s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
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
    on_main([&] {
      for (QMessageBox* box : desktop_test::shown_alerts()) {
        if (!box->informativeText().startsWith(QString::fromStdString(running))) continue;
        // It tells where the icon is on this desktop; a picture of it is left as running_info.png.
        EXPECT_TRUE(box->informativeText().contains("패널의 트레이(알림 영역)")) << box->informativeText().toStdString();
        EXPECT_TRUE(box->grab().save("running_info.png"));
      }
    });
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

// Main thread: the tray menu, while it is open.
QMenu* tray_menu() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(widget);
    if (menu == nullptr || !menu->isVisible()) continue;
    for (QAction* action : menu->actions()) {
      if (action->text() == "종료") return menu;
    }
  }
  return nullptr;
}

// Main thread: the middle of the tray icon on the screen, once the tray host has embedded it.
std::optional<QPoint> tray_icon_spot() {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (!widget->inherits("QSystemTrayIconSys") || !widget->isVisible()) continue;
    const QPoint spot = widget->mapToGlobal(widget->rect().center());
    if (spot.x() > 0 && spot.y() > 0) return spot;
  }
  return std::nullopt;
}

// Moves the pointer there and presses this button (1 left, 3 right), as the user does.
void click_at(QPoint spot, int button) {
  const std::string command =
      "xdotool mousemove " + std::to_string(spot.x()) + " " + std::to_string(spot.y()) + " click " +
      std::to_string(button);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What is open on the desktop when the user goes to the tray.
enum class Open { QrWindow, NumberHelp, PairingQuestion };

class TrayOverAWindow : public LoopOnTheDesktop, public ::testing::WithParamInterface<Open> {
 protected:
  template <class F>
  auto main_value(F read) {
    decltype(read()) got{};
    on_main([&] { got = read(); });
    return got;
  }
  bool menu_open() {
    return main_value([] { return tray_menu() != nullptr; });
  }
  // Clicks the tray icon until its menu is open: a click that comes before the tray host has
  // mapped the icon is lost.
  bool menu_opened_by(QPoint icon, int button) {
    for (int i = 0; i < 20; ++i) {
      click_at(icon, button);
      if (eventually([&] { return menu_open(); }, 3s)) return true;
    }
    return false;
  }

  asio::awaitable<test::TestPhone> phone_for(test::Bytes cert) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({kLoopback, config.server.ports.front()}, asio::use_awaitable);
    auto phone = co_await test::TestPhone::connect(std::move(socket), std::move(cert), desktop_test::kBound);
    if (!phone.ok()) throw std::runtime_error("the phone did not connect: " + phone.error().text);
    co_return std::move(*phone);
  }
};

TEST_P(TrayOverAWindow, EitherClickOnTheIconOpensTheMenuAndItsQuitClosesTheWindow) {
  const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}}};
  const std::string qr = pair_alert::qr_text(600s, computer.name, computer.addresses);
  const std::string help = dialogs::connect_help_text(computer.name, computer.addresses);
  std::atomic<int> qr_closed = 0;
  std::vector<test::Incoming> heard;  // by the paired phone
  std::vector<test::Incoming> asked;  // by the phone that asked to pair, when one did
  desktop_test::on_worker([&] {
    ASSERT_TRUE(eventually([&] { return main_value([] { return QSystemTrayIcon::isSystemTrayAvailable(); }); }))
        << "no tray host";
    ASSERT_TRUE(start(std::nullopt, true));
    const test::Bytes cert = store->lock()->identity().cert;
    const pairing::Bytes32 token = pairing::random_32();
    ASSERT_TRUE(store->lock()
                    ->add_device(identity::PairedDevice{"d-paired", "거실 폰", pairing::sha256(token), 1,
                                                        message::Platform::Android})
                    .ok());
    // The phones, connected throughout on a thread of their own: a paired one, and one at the
    // pairing question when that is what is open; then listening until the computer closes.
    const bool asks = GetParam() == Open::PairingQuestion;
    if (asks) {
      ASSERT_TRUE(open_numbers());
    }
    std::promise<bool> phones_ready;
    using Heard = std::pair<std::vector<test::Incoming>, std::vector<test::Incoming>>;
    auto phones = std::async(std::launch::async, [&] {
      return runtime.block_on([&]() -> asio::awaitable<Heard> {
        auto paired = co_await phone_for(cert);
        const message::Message hello = message::Hello{1, message::kProtoVersion, "d-paired", pairing::b64(token)};
        co_await paired.send(hello);
        const auto welcome = co_await desktop_test::next(paired);
        bool ready = welcome && std::holds_alternative<message::Welcome>(*welcome);
        std::optional<test::TestPhone> asker;
        if (asks) {
          asker.emplace(co_await phone_for(cert));
          ready = ready && co_await desktop_test::pair_until_asked(*asker, "질문 폰");
        }
        phones_ready.set_value(ready);
        Heard heard;
        heard.first = (co_await paired.drain()).received;
        if (asker) heard.second = (co_await asker->drain()).received;
        co_return heard;
      });
    });
    ASSERT_TRUE(phones_ready.get_future().get()) << "a phone did not get in, or not to the question";

    std::string window;
    switch (GetParam()) {
      case Open::QrWindow: {
        const auto matrix = qr_image::qr_matrix("quillmere://pair?테스트");
        ASSERT_TRUE(matrix);
        on_main([&] {
          pairing->show_qr(*matrix, 600s, computer.name, computer.addresses, [&] { ++qr_closed; }, [] {});
        });
        window = qr;
        break;
      }
      case Open::NumberHelp:
        on_main([&] { qr_window::open_number_pairing(open_numbers, numbers_open, *pairing, 120s, computer); });
        window = help;
        break;
      case Open::PairingQuestion:
        window = pair_alert::confirm_text("질문 폰");
        break;
    }
    ASSERT_TRUE(eventually([&] {
      const auto texts = desktop_test::alert_texts();
      return std::find(texts.begin(), texts.end(), window) != texts.end();
    }));
    std::optional<QPoint> icon;
    ASSERT_TRUE(eventually([&] { return (icon = main_value(tray_icon_spot)).has_value(); })) << "the icon never showed";

    // A right click opens the menu, and so does a left click, with the window open.
    ASSERT_TRUE(menu_opened_by(*icon, 3)) << "a right click opened no menu";
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    ASSERT_TRUE(eventually([&] { return !menu_open(); }));
    ASSERT_TRUE(menu_opened_by(*icon, 1)) << "a left click opened no menu";
    const auto open_now = desktop_test::alert_texts();
    EXPECT_NE(std::find(open_now.begin(), open_now.end(), window), open_now.end()) << "the window closed";
    if (GetParam() == Open::QrWindow) {
      on_main([] { tray_menu()->repaint(); });
      EXPECT_EQ(std::system("import -window root tray_menu_over_qr_window.png"), 0);
    }

    // "종료": the window closes as when its reason ends, and the service says goodbye.
    const auto quit_spot = main_value([]() -> std::optional<QPoint> {
      QMenu* menu = tray_menu();
      for (QAction* action : menu->actions()) {
        if (action->text() == "종료") return menu->mapToGlobal(menu->actionGeometry(action).center());
      }
      return std::nullopt;
    });
    ASSERT_TRUE(quit_spot);
    click_at(*quit_spot, 1);
    ASSERT_TRUE(eventually([&] { return quit_called.load(); })) << "종료 did not quit";
    EXPECT_TRUE(desktop_test::alert_texts().empty()) << "a window stayed open after the quit";
    ASSERT_EQ(phones.wait_for(2 * desktop_test::kBound), std::future_status::ready) << "a connection stayed open";
    std::tie(heard, asked) = phones.get();
  });
  const auto bye = [](const test::Incoming& got) {
    const auto* m = std::get_if<message::Message>(&got);
    const auto* b = m != nullptr ? std::get_if<message::Bye>(m) : nullptr;
    return b != nullptr && b->reason == message::ByeReason::Shutdown;
  };
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), bye)) << "the paired phone was not told of the shutdown";
  if (GetParam() == Open::QrWindow) {
    EXPECT_EQ(qr_closed, 1) << "the QR window's end did not reach the service";
  }
  if (GetParam() == Open::PairingQuestion) {
    const auto paired = [](const test::Incoming& got) {
      const auto* m = std::get_if<message::Message>(&got);
      return m != nullptr && std::holds_alternative<message::PairOk>(*m);
    };
    EXPECT_FALSE(std::any_of(asked.begin(), asked.end(), paired)) << "the question closed by the quit said yes";
    EXPECT_EQ(store->lock()->devices().size(), 1u) << "the asking phone was saved";
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, TrayOverAWindow,
                         ::testing::Values(Open::QrWindow, Open::NumberHelp, Open::PairingQuestion),
                         [](const ::testing::TestParamInfo<Open>& info) {
                           switch (info.param) {
                             case Open::QrWindow: return std::string("QrWindow");
                             case Open::NumberHelp: return std::string("NumberHelp");
                             case Open::PairingQuestion: return std::string("PairingQuestion");
                           }
                           return std::string("Other");
                         });

TEST_F(LoopOnTheDesktop, EnterOnTheRemoveQuestionKeepsThePhoneAndItsYesRemovesIt) {
  const std::string question = dialogs::delete_confirmation("거실 폰").request.text;
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    ASSERT_TRUE(store->lock()->add_device(identity::PairedDevice{"d1", "거실 폰", {}, 1, message::Platform::Android}).ok());
    post(UserEvent{UserEvent::StatusChanged{}});
    const auto click_row = [&] {
      on_main([&] { fake->click(loop->tray()->device_rows().front().item); });
      on_main([] {});
    };

    click_row();
    std::promise<void> seen;
    desktop_test::when_shown(question, [&](QMessageBox& box) {
      EXPECT_EQ(box.focusWidget(), box.defaultButton());
      ASSERT_NE(box.defaultButton(), nullptr);
      EXPECT_EQ(box.defaultButton()->text(), "취소") << "Enter would remove the phone";
      box.repaint();
      seen.set_value();
    });
    seen.get_future().wait();
    EXPECT_EQ(std::system("import -window root remove_question.png"), 0);
    on_main([&] {
      QMessageBox* box = desktop_test::shown_alert(question);
      ASSERT_NE(box, nullptr);
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QCoreApplication::sendEvent(box->focusWidget(), &enter);
    });
    ASSERT_TRUE(eventually([&] { return open_alerts(question) == 0; }));
    on_main([] {});
    EXPECT_EQ(store->lock()->devices().size(), 1u) << "Enter removed the phone";

    click_row();
    ASSERT_TRUE(eventually([&] { return open_alerts(question) == 1; }));
    click_alert(question, "삭제");
    EXPECT_TRUE(eventually([&] { return store->lock()->devices().empty(); })) << "삭제 kept the phone";
    quit();
  });
}

TEST_F(LoopOnTheDesktop, AFolderThatCannotBeOpenedShowsTheErrorAlert) {
  test::TempDir bin("no-opener");
  std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\nexit 4\n";
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  test::TempDir empty("empty-path");
  struct Case {
    const char* how;
    fs::path path;       // PATH while the folder opens
    std::string reason;  // what the alert says of it
  };
  const Case cases[] = {
      {"no opener on PATH", empty.path(), "xdg-open: No such file or directory"},
      {"an opener that fails", bin.path(), "xdg-open: ended with status 4"},
  };
  const std::string path = std::getenv("PATH");
  const fs::path folder = browse::receive_folder(std::getenv("HOME"));
  desktop_test::on_worker([&] {
    ASSERT_TRUE(start());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      on_main([&] {
        ::setenv("PATH", cases[i].path.c_str(), 1);  // read by the spawn on this thread
        fake->click(loop->tray()->items().open_received);
      });
      EXPECT_TRUE(eventually([&] { return shown.of(&Shown::errors).size() == i + 1; })) << cases[i].how;
      const auto errors = shown.of(&Shown::errors);
      if (errors.size() == i + 1) {
        EXPECT_EQ(errors[i], dialogs::open_failed_text(folder.string(), cases[i].reason));
      }
    }
    on_main([&] { ::setenv("PATH", path.c_str(), 1); });
    quit();
  });
}

}  // namespace
}  // namespace quillmere::event_loop

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
