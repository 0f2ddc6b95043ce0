/*
 * Drives a Tray through a fake toolkit and compares the menus, tooltip and icon bytes it leaves
 * there, and the Action each click resolves to. Most tests share one fixture that builds a fresh
 * tray, push View snapshots in with update, then read rows back as text. Advisory rows are set
 * through their own setters and are not part of a snapshot. Several tests address root rows by
 * position, so moving a fixed menu item means renumbering those indexes.
 */
#include "app/tray/tray.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_tray_toolkit.hpp"

namespace quillmere::tray {
namespace {

using test::FakeToolkit;
using tray_toolkit::Kind;
using tray_view::View;

class TrayTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the move, because the tray holds the toolkit afterwards. A
  // failed build throws, since gtest's ASSERT macros cannot be used in a constructor.
  TrayTest() {
    auto toolkit = std::make_unique<FakeToolkit>();
    fake = toolkit.get();
    auto built = Tray::build(kIconPixels, std::move(toolkit));
    if (!built.ok()) throw std::runtime_error(built.error());
    tray = std::move(*built);
  }
  std::vector<std::string> root() const { return fake->render(tray->items().root); }
  std::vector<std::string> files() const { return fake->render(tray->items().files); }
  std::vector<std::string> devices() const { return fake->render(tray->items().devices); }
  // The flip comes before the lookup, so the checked value in the answer is the state after the
  // click: an unticked item answers true.
  Action click(const Id& item) {
    fake->flip(item);
    return tray->action(item);
  }
  // The port is fixed, so two Views made here compare equal. No phone is active, and the other
  // fields keep their defaults, with screen viewing and launch at login on and outside access off.
  static View running() {
    View v;
    v.status = service::ServiceStatus{service::ServiceStatus::Running{47'811}};
    return v;
  }

  // Borrowed: valid only while the tray built in the constructor lives.
  FakeToolkit* fake = nullptr;
  std::unique_ptr<Tray> tray;
};

// Gives null when the action is of another kind. The pointer reaches into the argument, so tests
// that read a payload first keep the Action in a variable.
template <class A>
const A* as(const Action& a) {
  return std::get_if<A>(&a.kind);
}

TEST_F(TrayTest, BuildsTheMenusInTheirOrder) {
  EXPECT_EQ(root(), (std::vector<std::string>{"(off) 시작하는 중...", "---", "새 폰 연결", "> 페어링 된 폰 (0개)",
                                              "[x] 화면 보기 허용", "[ ] 집 밖에서 연결 허용 (OFF)",
                                              "(off) [ ] P2P 직접연결 허용 (OFF)", "> 파일 전송", "최근 집 밖 연결",
                                              "권한 확인", "[x] 로그인 시 실행", "> 정보", "---", "종료"}));
  // No snapshot has been applied yet, so Read is ticked by the build itself; a default View
  // carries FileAccess::Off.
  EXPECT_EQ(files(), (std::vector<std::string>{"[ ] 끄기", "[x] 1 Read (가져오기만)", "[ ] 2 Write (보내기만)",
                                               "[ ] 3 Read + Write", "---", "폴더 더하기...", "---",
                                               "받은 파일 폴더 열기"}));
  // Counting from zero, child 11 of the 14 root rows is the info submenu.
  const Id info = fake->nodes.at(tray->items().root).children[11];
  EXPECT_EQ(fake->render(info), (std::vector<std::string>{"(off) Quillmere PC 1.0.9", "---", "개인정보 처리방침",
                                                          "사용 설명", "오픈소스 고지"}));
  EXPECT_EQ(fake->tooltip, "Quillmere PC");
  // 16 by 16 pixels at four bytes each make 1024 bytes.
  EXPECT_EQ(fake->icon.size(), 16u * 16 * 4);
}

// Stands outside the fixture, whose constructor would throw on the failed build. The toolkit's own
// error must come back rather than a partly built menu.
TEST(TrayBuild, ARefusedItemFailsTheBuild) {
  auto toolkit = std::make_unique<FakeToolkit>();
  toolkit->refuse_create_at = 5;
  auto built = Tray::build(kIconPixels, std::move(toolkit));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "refused");
}

TEST_F(TrayTest, DeviceRowsEscapeAmpersandsAndTheEmptyRowDoesNothing) {
  View v = running();
  tray->update(v);
  EXPECT_EQ(devices(), std::vector<std::string>{"(off) 아직 없습니다"});
  // The placeholder is listed among the device rows as well, so its id can be clicked and must
  // resolve to nothing.
  const Id empty_row = tray->device_rows().front().item;
  EXPECT_TRUE(as<Action::Nothing>(click(empty_row)));

  v.devices = {{"d1", "Tom & Jerry"}, {"d2", "태블릿"}};
  // Menu text doubles the ampersand, because a single one marks a mnemonic there. The tooltip and
  // the action's payload keep the plain name.
  v.active = "R&D 폰";
  tray->update(v);
  EXPECT_FALSE(fake->nodes.contains(empty_row)) << "a replaced row is destroyed, not kept";
  EXPECT_EQ(devices(), (std::vector<std::string>{"Tom && Jerry 삭제", "태블릿 삭제"}));
  EXPECT_EQ(fake->nodes.at(tray->items().devices).text, "페어링 된 폰 (2개)");
  EXPECT_EQ(root().front(), "(off) R&&D 폰 연결됨");
  EXPECT_EQ(fake->tooltip, "Quillmere PC - R&D 폰 연결됨");
  const auto removed = click(tray->device_rows().front().item);
  ASSERT_TRUE(as<Action::RemoveDevice>(removed));
  EXPECT_EQ(as<Action::RemoveDevice>(removed)->id, "d1");
  EXPECT_EQ(as<Action::RemoveDevice>(removed)->name, "Tom & Jerry");
}

// The direct item depends on two settings: without outside access it stays disabled and reads OFF
// even though allow_direct is true.
TEST_F(TrayTest, OutsideAccessGovernsTheDirectItem) {
  View v = running();
  v.allow_direct = true;
  tray->update(v);
  EXPECT_EQ(root()[6], "(off) [ ] P2P 직접연결 허용 (OFF)") << "allowDirect alone does nothing";
  v.allow_remote = true;
  tray->update(v);
  EXPECT_EQ(root()[5], "[x] 집 밖에서 연결 허용 (ON)");
  // The View's direct status is still Off here, which reads as opening once the switch is on.
  EXPECT_EQ(root()[6], "[x] P2P 직접연결 허용 (ON · 여는 중)");
  v.allow_direct = false;
  tray->update(v);
  EXPECT_EQ(root()[6], "[ ] P2P 직접연결 허용 (OFF)");
}

// A click ticks the item before anyone has agreed to the change. If the setting then stays as it
// was, the next snapshot equals the last one and update skips it, so only redraw puts the tick
// back.
TEST_F(TrayTest, ADeclinedSwitchSnapsBackOnRedraw) {
  const View v = running();
  tray->update(v);
  const auto asked = click(tray->items().outside);
  ASSERT_TRUE(as<Action::AllowRemote>(asked));
  EXPECT_TRUE(as<Action::AllowRemote>(asked)->checked) << "the state the user asks for";
  tray->update(v);
  EXPECT_EQ(root()[5], "[x] 집 밖에서 연결 허용 (OFF)") << "an equal snapshot changes nothing";
  tray->redraw(v);
  EXPECT_EQ(root()[5], "[ ] 집 밖에서 연결 허용 (OFF)");

  const auto screen = click(tray->items().screen_view);
  ASSERT_TRUE(as<Action::ScreenView>(screen));
  EXPECT_FALSE(as<Action::ScreenView>(screen)->checked);
}

TEST_F(TrayTest, AnUnchangedSnapshotTouchesNothing) {
  const View v = running();
  tray->update(v);
  const int changes = fake->changes;
  tray->update(v);
  EXPECT_EQ(fake->changes, changes);
  // Only the port differs and no status line shows it, yet the snapshots are unequal, so the tray
  // is drawn again.
  View moved = v;
  moved.status = service::ServiceStatus{service::ServiceStatus::Running{47'812}};
  tray->update(moved);
  EXPECT_GT(fake->changes, changes);
}

TEST_F(TrayTest, FolderRowsAndTheirSeparator) {
  View v = running();
  v.folders = {"/home/me/R&D", "/srv/사진"};
  v.file_access = settings::FileAccess::Both;
  tray->update(v);
  EXPECT_EQ(files(), (std::vector<std::string>{"[ ] 끄기", "[ ] 1 Read (가져오기만)", "[ ] 2 Write (보내기만)",
                                               "[x] 3 Read + Write", "---", "폴더 더하기...", "---",
                                               "/home/me/R&&D  ×", "/srv/사진  ×", "---", "받은 파일 폴더 열기"}));
  // The row shows an escaped path, but the action must carry the real one, or the folder would not
  // be found in the settings.
  const auto removed = click(tray->folder_rows()[0].item);
  ASSERT_TRUE(as<Action::RemoveFolder>(removed));
  EXPECT_EQ(as<Action::RemoveFolder>(removed)->path, "/home/me/R&D");
  const auto mode = click(tray->items().file_modes[2]);
  ASSERT_TRUE(as<Action::FileMode>(mode));
  EXPECT_EQ(as<Action::FileMode>(mode)->mode, settings::FileAccess::Write);

  v.folders = {"/srv/사진"};
  tray->update(v);
  // Eight fixed rows, one folder and the separator below it make ten. With no folders that
  // separator goes too, leaving eight.
  EXPECT_EQ(files().size(), 10u);
  v.folders.clear();
  tray->update(v);
  EXPECT_EQ(files(), (std::vector<std::string>{"[ ] 끄기", "[ ] 1 Read (가져오기만)", "[ ] 2 Write (보내기만)",
                                               "[x] 3 Read + Write", "---", "폴더 더하기...", "---",
                                               "받은 파일 폴더 열기"}));
  EXPECT_TRUE(tray->folder_rows().empty());
}

TEST_F(TrayTest, AdvisoryRowsAppearInPlaceAndAnswerWhileShown) {
  // The id exists before the row is shown and stays the same through showing and hiding.
  const Id firewall = tray->items().firewall;
  EXPECT_TRUE(as<Action::Nothing>(click(firewall))) << "hidden: the click falls through";
  tray->set_firewall(firewall::Advice::AddRule);
  tray->set_restart_signin("다시 켜진 뒤에는 로그인해야 접속됩니다...");
  EXPECT_EQ(root()[1], "방화벽에 연결 허용 추가...");
  EXPECT_EQ(root()[2], "다시 켜진 뒤에는 로그인해야 접속됩니다...");
  const auto advice = click(firewall);
  ASSERT_TRUE(as<Action::Firewall>(advice));
  EXPECT_EQ(as<Action::Firewall>(advice)->advice, firewall::Advice::AddRule);

  // Rows keep a set order whatever the order of the calls: network, firewall, port, then sign-in.
  // The port row therefore pushes the sign-in row from 2 to 3.
  tray->set_rdp_port(firewall::RdpPort::FirewallOff);
  EXPECT_EQ(root()[2], "이 PC의 방화벽이 꺼져 있습니다...");
  tray->set_network(std::pair{std::string("이 네트워크 믿기"), true});
  EXPECT_EQ(root()[1], "[x] 이 네트워크 믿기");
  // The 14 fixed rows plus all four advisory rows.
  EXPECT_EQ(root().size(), 18u);
  const auto trust = click(tray->items().network);
  ASSERT_TRUE(as<Action::TrustNetwork>(trust));
  EXPECT_FALSE(as<Action::TrustNetwork>(trust)->checked);

  tray->set_firewall(firewall::Advice::NarrowRule);  // in place: no second row
  EXPECT_EQ(root().size(), 18u);
  tray->set_firewall(std::nullopt);
  // Closed hides the port row, as nullopt does for the other three.
  tray->set_rdp_port(firewall::RdpPort::Closed);
  tray->set_network(std::nullopt);
  tray->set_restart_signin(std::nullopt);
  EXPECT_EQ(root().size(), 14u);
  EXPECT_TRUE(as<Action::Nothing>(click(firewall)));
}

TEST_F(TrayTest, ClicksOnFixedItemsAndUnknownIds) {
  const Tray::Items& it = tray->items();
  EXPECT_TRUE(as<Action::Quit>(click(it.quit)));
  EXPECT_TRUE(as<Action::NewPhone>(click(it.new_phone)));
  EXPECT_TRUE(as<Action::CheckPermissions>(click(it.permissions)));
  EXPECT_TRUE(as<Action::RecentRemote>(click(it.recent_remote)));
  EXPECT_TRUE(as<Action::AddFolder>(click(it.add_folder)));
  EXPECT_TRUE(as<Action::OpenReceived>(click(it.open_received)));
  const auto link = click(it.guide);
  ASSERT_TRUE(as<Action::OpenLink>(link));
  EXPECT_EQ(as<Action::OpenLink>(link)->link, 1);
  const auto login = click(it.launch_at_login);
  ASSERT_TRUE(as<Action::LaunchAtLogin>(login));
  EXPECT_FALSE(as<Action::LaunchAtLogin>(login)->checked);
  // Asked directly, without click, because the fake has no such item to flip.
  EXPECT_TRUE(as<Action::Nothing>(tray->action("no-such-id")));
}

TEST_F(TrayTest, TheIconFollowsTheConnectionAndAnimates) {
  View v = running();
  tray->update(v);
  const auto idle = fake->icon;
  EXPECT_TRUE(tray->icon_idle());
  v.active = "폰";
  tray->update(v);
  EXPECT_FALSE(tray->icon_idle());
  const auto first = fake->icon;
  EXPECT_NE(first, idle);
  tray->next_frame();
  EXPECT_NE(fake->icon, first);
  v.remote = true;
  tray->update(v);
  // Compared with the home icon's frame 0, not the frame just shown, so that a mere animation step
  // cannot satisfy the check.
  EXPECT_NE(fake->icon, first) << "outside home: orange, from frame 0";
  // The remote flag stays true, but without an active phone the icon returns to the idle bytes.
  v.active.reset();
  tray->update(v);
  EXPECT_EQ(fake->icon, idle);
}

}  // namespace
}  // namespace quillmere::tray
