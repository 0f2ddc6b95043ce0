// The tray on a real X server with a tray host (trayer): the icon is embedded, the menu shows
// the snapshot, and a click reaches the tray as its item's id with the check mark flipped. A
// screenshot of the open menu is left in the working folder as tray_menu.png.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/desktop_test_harness.hpp"
#include "app/tray/tray.hpp"

namespace quillmere::tray {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// Main thread: the open menu with this title among its entries, and the action of that text.
QMenu* menu_holding(const QString& text) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(widget);
    if (menu == nullptr) continue;
    for (QAction* action : menu->actions()) {
      if (action->text() == text) return menu;
    }
  }
  return nullptr;
}

QAction* action_of(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

template <class F>
auto on_main(F f) {
  std::promise<decltype(f())> result;
  ui::post([&] { result.set_value(f()); });
  return result.get_future().get();
}

TEST(TrayOnTheDesktop, ShowsTheMenuAndReportsClicksById) {
  std::optional<std::string> clicked_text;
  desktop_test::on_worker([&] {
    const bool host = [] {
      for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
        if (on_main([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }();
    ASSERT_TRUE(host) << "no tray host";

    std::unique_ptr<Tray> tray;
    std::promise<Action> clicked;
    on_main([&] {
      auto built = Tray::build(kIconPixels, tray_toolkit::desktop_toolkit());
      EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
      if (!built.ok()) return 0;
      tray = std::move(*built);
      tray->toolkit().on_click([&](const Id& id) { clicked.set_value(tray->action(id)); });
      tray_view::View v;
      v.status = service::ServiceStatus{service::ServiceStatus::Running{47'811}};
      v.active = "Tom & Jerry 폰";
      v.devices = {{"d1", "Tom & Jerry 폰"}, {"d2", "태블릿"}};
      v.folders = {"/home/me/사진"};
      v.allow_remote = true;
      tray->update(v);
      return 0;
    });
    ASSERT_TRUE(tray);

    // Open the menu where the tray sits and take a picture of the screen.
    const bool open = on_main([] {
      QMenu* root = menu_holding("종료");
      if (root == nullptr) return false;
      root->popup(QPoint(900, 30));
      return true;
    });
    ASSERT_TRUE(open) << "the root menu";
    ASSERT_TRUE(on_main([] {
      QMenu* root = menu_holding("종료");
      return root != nullptr && action_of(root, "Tom && Jerry 폰 연결됨") != nullptr;
    })) << "the status row, its ampersand doubled for the toolkit";
    std::this_thread::sleep_for(300ms);  // let the menu paint
    EXPECT_EQ(std::system("import -window root tray_menu.png"), 0);

    // A click on the outside-home switch: the toolkit unchecks it first.
    on_main([] {
      QMenu* root = menu_holding("종료");
      QAction* outside = action_of(root, "집 밖에서 연결 허용 (ON)");
      EXPECT_NE(outside, nullptr);
      if (outside != nullptr) outside->trigger();
      root->hide();
      return 0;
    });
    auto answer = clicked.get_future();
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    const Action action = answer.get();
    const auto* allow = std::get_if<Action::AllowRemote>(&action.kind);
    ASSERT_NE(allow, nullptr);
    EXPECT_FALSE(allow->checked);
    on_main([&] {
      tray.reset();
      return 0;
    });
  });
}

}  // namespace
}  // namespace quillmere::tray

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
