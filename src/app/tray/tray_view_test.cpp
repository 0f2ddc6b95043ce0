/*
 * Checks how Views are assembled and how each status is worded, without a running service or
 * Store. The View tests feed hand-made devices, settings and facts to view_of, while the text
 * tests set only the fields a function reads and compare whole strings. Most are tables of cases,
 * so a new state or wording needs its row here.
 */
#include "app/tray/tray_view.hpp"

#include <gtest/gtest.h>

namespace quillmere::tray_view {
namespace {

using service::ServiceStatus;

// Sets just the two fields that view_of copies from a paired device.
identity::PairedDevice paired(std::string id, std::string name) {
  identity::PairedDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

// The port is arbitrary but fixed; the equality test relies on its differing from 41'001.
ServiceFacts running_with(std::optional<std::string> active, bool remote = false) {
  ServiceFacts f;
  f.status = ServiceStatus{ServiceStatus::Running{41'000}};
  f.active_id = std::move(active);
  f.remote = remote;
  return f;
}

TEST(View, NamesTheActivePhoneFromThePairedListOrByItsId) {
  // The id "b" appears twice on purpose: the first entry must name the active phone, while the
  // View's device list keeps both.
  const std::vector<identity::PairedDevice> devices = {paired("a", "내 폰"), paired("b", "태블릿"),
                                                       paired("b", "같은 아이디")};
  const settings::Settings s;
  EXPECT_EQ(view_of(devices, s, running_with("b"), false).active, "태블릿");
  // An id with no paired entry is shown as it is rather than dropped.
  EXPECT_EQ(view_of(devices, s, running_with("gone-id"), false).active, "gone-id");
  EXPECT_EQ(view_of(devices, s, running_with(std::nullopt), false).active, std::nullopt);
  const View v = view_of(devices, s, running_with("a"), false);
  EXPECT_EQ(v.devices, (std::vector<Device>{{"a", "내 폰"}, {"b", "태블릿"}, {"b", "같은 아이디"}}));
}

TEST(View, CopiesTheSettingsAndTheEffectiveFileMode) {
  // The values set here and in the facts differ from the View's defaults, so a field that view_of
  // forgot to copy would fail its check.
  settings::Settings s;
  s.browse_folders = {"/srv/사진", "/home/me"};
  s.allow_screen_view = false;
  s.launch_at_login = false;
  s.allow_remote = true;
  s.allow_direct = true;
  s.allow_rdp = true;
  ServiceFacts f = running_with("x", true);
  f.relay = relay::RelayStatus::Online;
  f.direct = direct::DirectStatus{direct::DirectStatus::Opening{}};
  f.rdp = message::RdpAvailability::Unsupported;
  const View v = view_of({}, s, f, true);
  EXPECT_EQ(v.folders, s.browse_folders);
  EXPECT_FALSE(v.screen_view);
  EXPECT_FALSE(v.launch_at_login);
  EXPECT_TRUE(v.allow_remote && v.allow_direct && v.allow_rdp && v.remote && v.viewing);
  EXPECT_EQ(v.relay, relay::RelayStatus::Online);
  EXPECT_EQ(v.direct, f.direct);
  EXPECT_EQ(v.rdp, message::RdpAvailability::Unsupported);

  // An explicit file mode wins, even Off over allow_files. Only when none is chosen does
  // allow_files decide, giving Read for true and Off for false.
  struct Case {
    std::optional<settings::FileAccess> chosen;
    bool allow_files;
    settings::FileAccess effective;
  };
  const Case cases[] = {
      {std::nullopt, false, settings::FileAccess::Off},
      {std::nullopt, true, settings::FileAccess::Read},
      {settings::FileAccess::Both, false, settings::FileAccess::Both},
      {settings::FileAccess::Off, true, settings::FileAccess::Off},
  };
  for (const auto& c : cases) {
    // Both inputs are set on each pass, so nothing carries over from the case before.
    s.file_access = c.chosen;
    s.allow_files = c.allow_files;
    EXPECT_EQ(view_of({}, s, f, false).file_access, c.effective);
  }
}

// Equality reaches into the status payloads. The tray skips equal snapshots, so a change of port
// alone has to count as a difference.
TEST(View, SnapshotsDifferingOnlyInTheListeningPortAreNotEqual) {
  const View a = view_of({}, {}, running_with(std::nullopt), false);
  View b = a;
  EXPECT_EQ(a, b);
  b.status = ServiceStatus{ServiceStatus::Running{41'001}};
  EXPECT_NE(a, b);
  // Starts again from a, so the second inequality comes from the direct status alone.
  b = a;
  b.direct = direct::DirectStatus{direct::DirectStatus::Failed{direct::DirectProblem::Refused}};
  EXPECT_NE(a, b);
}

TEST(StatusText, EveryServiceStateAndConnection) {
  struct Case {
    ServiceStatus status;
    std::optional<std::string> active;
    bool viewing;
    bool remote;
    std::string text;
  };
  // The Starting and Stopped rows name an active phone, and the first Running row sets both flags
  // without one; that extra data must leave the text unchanged.
  const Case cases[] = {
      {ServiceStatus{ServiceStatus::Starting{}}, "폰", true, true, "시작하는 중..."},
      {ServiceStatus{ServiceStatus::Running{1}}, std::nullopt, true, true, "연결 대기 중"},
      {ServiceStatus{ServiceStatus::Running{1}}, "갤럭시", false, false, "갤럭시 연결됨"},
      {ServiceStatus{ServiceStatus::Running{1}}, "갤럭시", false, true, "갤럭시 연결됨 (집 밖)"},
      {ServiceStatus{ServiceStatus::Running{1}}, "갤럭시", true, false, "갤럭시 화면 보는 중"},
      {ServiceStatus{ServiceStatus::Running{1}}, "갤럭시", true, true, "갤럭시 화면 보는 중 (집 밖)"},
      {ServiceStatus{ServiceStatus::Retrying{3}}, std::nullopt, false, false, "다시 여는 중..."},
      {ServiceStatus{ServiceStatus::Stopped{}}, "폰", false, false, "멈춤"},
  };
  for (const auto& c : cases) {
    // A fresh View for each case leaves the fields not set here at their defaults.
    View v;
    v.status = c.status;
    v.active = c.active;
    v.viewing = c.viewing;
    v.remote = c.remote;
    EXPECT_EQ(status_text(v), c.text);
  }
  EXPECT_EQ(tooltip_text("연결 대기 중"), "Quillmere PC - 연결 대기 중");
}

TEST(TooltipText, CutsToUtf16UnitsWithoutBreakingACharacter) {
  const std::string prefix = "Quillmere PC - ";  // 15 units
  // Hangul takes three bytes but one UTF-16 unit, so a limit counted in bytes would cut this text
  // too early.
  const std::string hangul(std::string(111, 'a') + "가");  // 112 units: 127 in all
  EXPECT_EQ(tooltip_text(hangul), prefix + hangul);
  EXPECT_EQ(tooltip_text(hangul + "b"), prefix + hangul);  // 128 units lose the last character
  // A character beyond the Basic Multilingual Plane counts two units and goes whole.
  const std::string emoji = std::string(111, 'a') + "\xF0\x9F\x98\x80";  // 113 units: 128 in all
  // Dropping the emoji removes two units at once and leaves 126, one below the limit, rather than
  // half a surrogate pair.
  EXPECT_EQ(tooltip_text(emoji), prefix + std::string(111, 'a'));
  // 15 for the prefix, 110 letters and 2 for the emoji reach the limit exactly, so nothing is cut.
  const std::string fits = std::string(110, 'a') + "\xF0\x9F\x98\x80";  // 127 in all
  EXPECT_EQ(tooltip_text(fits), prefix + fits);
  // Of 300 letters 112 remain, since 15 + 112 = 127.
  EXPECT_EQ(tooltip_text(std::string(300, 'z')), prefix + std::string(112, 'z'));
}

TEST(RdpStatusText, SettingAndAvailability) {
  using message::RdpAvailability;
  struct Case {
    bool allowed;
    RdpAvailability rdp;
    std::string text;
  };
  // The first row pairs a disabled setting with a Ready service to show that the setting decides
  // first.
  const Case cases[] = {
      {false, RdpAvailability::Ready, "원격 화면: 꺼짐"},
      {true, RdpAvailability::Ready, "원격 화면: 준비됨"},
      {true, RdpAvailability::Off, "원격 화면: 확인하는 중"},
      {true, RdpAvailability::Unsupported, "원격 화면: 이 PC에서는 쓸 수 없음"},
      {true, RdpAvailability::Disabled, "원격 화면: 이 PC의 설정에서 꺼져 있음"},
  };
  for (const auto& c : cases) {
    View v;
    v.allow_rdp = c.allowed;
    v.rdp = c.rdp;
    EXPECT_EQ(rdp_status_text(v), c.text);
  }
}

TEST(RemoteStatusText, SettingAndRelay) {
  using relay::RelayStatus;
  struct Case {
    bool allowed;
    RelayStatus relay;
    std::string text;
  };
  // Off and Connecting share one text once the setting is on, and with it off even an Online relay
  // reads as off.
  const Case cases[] = {
      {false, RelayStatus::Online, "집 밖 연결: 꺼짐"},
      {true, RelayStatus::Off, "집 밖 연결: 연결하는 중"},
      {true, RelayStatus::Connecting, "집 밖 연결: 연결하는 중"},
      {true, RelayStatus::Online, "집 밖 연결: 켜짐"},
      {true, RelayStatus::Retrying, "집 밖 연결: 서버에 연결할 수 없음"},
  };
  for (const auto& c : cases) {
    View v;
    v.allow_remote = c.allowed;
    v.relay = c.relay;
    EXPECT_EQ(remote_status_text(v), c.text);
  }
}

TEST(DirectMenuText, OffAndEveryMappingState) {
  using direct::DirectStatus;
  // Used with the switch both off and on: off must hide the open address, on must print it with
  // the port as plain digits.
  const auto open = DirectStatus{DirectStatus::Open{{boost::asio::ip::make_address_v4("203.0.113.7"), 50'123}}};
  struct Case {
    bool on;
    DirectStatus direct;
    std::string text;
  };
  const Case cases[] = {
      {false, open, "P2P 직접연결 허용 (OFF)"},
      {true, DirectStatus{DirectStatus::Off{}}, "P2P 직접연결 허용 (ON · 여는 중)"},
      {true, DirectStatus{DirectStatus::Opening{}}, "P2P 직접연결 허용 (ON · 여는 중)"},
      {true, open, "P2P 직접연결 허용 (ON · 203.0.113.7:50123)"},
      {true, DirectStatus{DirectStatus::Failed{direct::DirectProblem::NoGateway}},
       "P2P 직접연결 허용 (ON · 공유기가 포트 열기를 지원하지 않음)"},
      {true, DirectStatus{DirectStatus::Failed{direct::DirectProblem::NotPublic}},
       "P2P 직접연결 허용 (ON · 공유기 앞에 공유기가 하나 더 있음)"},
      {true, DirectStatus{DirectStatus::Failed{direct::DirectProblem::Refused}},
       "P2P 직접연결 허용 (ON · 공유기가 포트를 열어 주지 않음)"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_menu_text(c.on, c.direct), c.text);
}

}  // namespace
}  // namespace quillmere::tray_view
