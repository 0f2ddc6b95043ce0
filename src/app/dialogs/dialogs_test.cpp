/*
 * Pins down the exact wording, button order and focus of the dialogs and the arithmetic behind the
 * log summaries. Log records come from the `session` helper and are then changed field by field
 * into refusals, events or measured sessions. Most times are offsets from one moment thirty
 * seconds before midnight UTC, so small shifts cross a day boundary. No window is opened: the
 * tests call the builders and compare the returned values.
 */
#include "app/dialogs/dialogs.hpp"

#include <gtest/gtest.h>

namespace quillmere::dialogs {
namespace {

using rdp_log::RdpAccess;

// 2026-03-07 23:59:30 UTC.
constexpr std::uint64_t kLateEvening = 1'772'927'970;

// Builds a session by leaving the refusal and event unset. Without `ended` it is still open, and
// its byte counters stay unset until a test fills them.
RdpAccess session(std::uint64_t started, std::optional<std::uint64_t> ended = std::nullopt) {
  RdpAccess e;
  e.device_name = "갤럭시";
  e.started = started;
  e.ended = ended;
  return e;
}

// Checks every question against a table, then the texts that carry a caller's value. A new
// question belongs in the table, with its focus on the button that changes nothing if its yes
// removes something.
TEST(Confirmations, ButtonsYesAndTexts) {
  struct Case {
    Confirmation q;
    std::vector<std::string> buttons;
    std::size_t yes;
    bool warning;
    std::size_t focused;  // the button Enter presses: never a removal's yes
  };
  const Case cases[] = {
      {delete_confirmation("내 폰"), {"삭제", "취소"}, 0, true, 1},
      {direct_confirmation(443), {"아니오", "허용"}, 1, false, 0},
      {remote_confirmation(true), {"아니오", "허용"}, 1, false, 0},
      {file_write_confirmation(), {"아니오", "허용"}, 1, false, 0},
      {remove_browse_folder_confirmation("/home/a"), {"빼기", "취소"}, 0, false, 1},
      {running_confirmation("x"), {"새 폰 연결", "닫기"}, 0, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.request.title, "Quillmere PC");
    EXPECT_EQ(c.q.request.buttons, c.buttons);
    EXPECT_EQ(c.q.yes, c.yes);
    EXPECT_EQ(c.q.request.warning, c.warning);
    EXPECT_EQ(c.q.request.default_button, c.focused) << c.buttons[0];
    // Only the yes button consents; the other button and a window closed without a button
    // (Escape, the close button, discarded work) are a no.
    EXPECT_TRUE(is_yes(c.q, c.yes));
    // With two buttons, `1 - yes` is the index of the other one.
    EXPECT_FALSE(is_yes(c.q, 1 - c.yes));
    EXPECT_FALSE(is_yes(c.q, std::nullopt));
  }
  EXPECT_EQ(delete_confirmation("내 폰").request.text,
            "짝 맺은 목록에서 삭제할까요?\n\n내 폰\n\n삭제하면 이 폰은 다시 짝 맺어야 연결할 수 있습니다.");
  // A port other than the one in the table shows that the number is inserted and printed without
  // digit grouping.
  EXPECT_EQ(direct_confirmation(51820).request.text,
            "집 밖에서 폰이 중계 서버를 거치지 않고 이 PC에 바로\n연결되어 빠르게 전송됩니다(P2P 직접연결).\n\n"
            "· 공유기에 51820번 포트를 엽니다.\n· 공유기에서 포트가 안 열리면 지금처럼 중계 서버로 연결.\n\n"
            "허용하시겠어요?");
  EXPECT_EQ(remove_browse_folder_confirmation("/home/a/사진").request.text,
            "휴대폰이 둘러볼 폴더에서 뺄까요?\n\n/home/a/사진\n\n폴더와 그 안의 파일은 그대로 있습니다.");
  EXPECT_EQ(open_failed_text("/home/a/받은 파일", "xdg-open: ended with status 3"),
            "열지 못했습니다.\n\n/home/a/받은 파일\nxdg-open: ended with status 3");
  EXPECT_EQ(error_alert("x").buttons, std::vector<std::string>{"확인"});
  EXPECT_TRUE(error_alert("x").warning);
  EXPECT_FALSE(info_alert("x").warning);
}

// Spells out the relay host literally, so a change of the constant shows up here as a change of
// what the user reads.
TEST(Confirmations, RemoteAccessNamesTheRelayAndTheFirstConnectOnlyWithoutAPhone) {
  const std::string head =
      "집 밖에서도 폰으로 이 PC에 연결할 수 있습니다.\n\n· 페어링 된 폰만 연결됩니다.\n· 내용은 암호화되어 "
      "서버(relay.quillmere.app)도 볼 수 없습니다.\n· PC마다 월 100MB까지 무료입니다.\n· 켜 두는 동안에는 "
      "PC가 잠자기에 들어가지 않습니다\n  (덮개를 닫으면 잠듭니다).\n\n";
  EXPECT_EQ(remote_confirmation(true).request.text, head + "허용하시겠어요?");
  EXPECT_EQ(remote_confirmation(false).request.text,
            head + "집에서 폰을 한 번 연결해 두어야 집 밖에서도 연결됩니다.\n\n허용하시겠어요?");
  EXPECT_FALSE(confirm_rdp());
}

TEST(NoticeTexts, FixedTexts) {
  EXPECT_EQ(rdp_toast_text("A", true), "A에서 집 밖 연결로 원격 화면에 접속했습니다.");
  EXPECT_EQ(rdp_toast_text("A", false), "A에서 원격 화면으로 접속했습니다.");
  // The toast and the notice differ in a single line break: one before the advice here, two in the
  // notice below.
  EXPECT_EQ(remote_toast_text("A"),
            "A이(가) 집 밖에서 이 PC에 연결했습니다.\n원하지 않으면 트레이 메뉴에서 \"집 밖에서 연결 허용\"을 꺼 주세요.");
  EXPECT_EQ(remote_notice_text("A"),
            "A이(가) 집 밖에서 이 PC에 연결했습니다.\n\n원하지 않으면 트레이 메뉴에서 \"집 밖에서 연결 허용\"을 꺼 주세요.");
  EXPECT_EQ(file_taken_text("a.jpg"), "휴대폰이 파일을 가져갔습니다: a.jpg");
  EXPECT_EQ(file_received_text("a.jpg"), "휴대폰에서 파일을 받았습니다: a.jpg");
  EXPECT_EQ(recent_access_text("o", "r"), "집 밖 연결\no\n\n원격 화면 접속\nr");
}

TEST(NoticeTexts, EventsAndRefusals) {
  EXPECT_EQ(event_text("wake", 2), "깨우기 부탁 2번");
  EXPECT_EQ(event_text("wake", 1), "깨우기 부탁");
  // An event word without a translation is shown as it is, and a count of 0 adds no number.
  EXPECT_EQ(event_text("ring", 0), "ring");
  EXPECT_EQ(refused_text("pairing", 1), "거절: 집 밖 짝 맺기");
  EXPECT_EQ(refused_text("unauthorized", 0), "거절: 인증 실패");
  // An unknown refusal gets the general phrase instead of its raw word, and the count still
  // follows it.
  EXPECT_EQ(refused_text("whatever", 3), "거절: 알 수 없음 3번");
}

TEST(AccessSpan, SessionsRefusalsAndDates) {
  auto open = session(kLateEvening);
  // A session without an end shows a question mark; the cut flag below changes that to the text
  // for an unknown end.
  EXPECT_EQ(access_span(open, 0, false), "23:59~?");
  open.cut = true;
  EXPECT_EQ(access_span(open, 0, false), "23:59~끝 모름");
  // Nine hours east the start is the next day, 08:59; the date follows the offset.
  EXPECT_EQ(access_span(session(kLateEvening, kLateEvening + 3600), 9 * 3600, true), "03-08 08:59~09:59");
  // A negative local time of day still counts from midnight (before the epoch).
  EXPECT_EQ(access_span(session(60), -3600, true), "12-31 23:01~?");

  auto refusal = session(kLateEvening);
  refusal.refused = "pairing";
  // A refusal without an end shows its start alone, with no "~?" as an open session would have.
  EXPECT_EQ(access_span(refusal, 0, false), "23:59");
  refusal.ended = kLateEvening;
  // An end equal to the start adds nothing, so the span is still a single time.
  EXPECT_EQ(access_span(refusal, 0, false), "23:59");
  refusal.ended = kLateEvening + 120;
  // 23:59:30 plus 120 seconds is 00:01:30 on the next day; the end is printed without a date.
  EXPECT_EQ(access_span(refusal, 0, false), "23:59~00:01");
}

TEST(AccessTraffic, MegabytesAndRate) {
  auto e = session(1000, 1010);
  e.to_phone = 1'000'000;
  e.to_pc = 500'000;
  // 1,500,000 bytes over 10 seconds are 150,000 bytes per second.
  EXPECT_EQ(access_traffic(e), "1.5MB, 초당 150KB");
  e.ended = 1000;
  // A zero duration keeps the total and drops the rate, which would otherwise divide by zero.
  EXPECT_EQ(access_traffic(e), "1.5MB");
  e.ended = 1001;  // 2.5 KB/s: halves round away from zero
  e.to_phone = 2'000;
  e.to_pc = 500;
  // 2,500 bytes are 0.0025 MB, which one decimal place shows as 0.0, while the rate of 2.5 rounds
  // to 3.
  EXPECT_EQ(access_traffic(e), "0.0MB, 초당 3KB");
  e.to_pc.reset();
  // One missing counter is enough to drop the whole text, because the total would be incomplete.
  EXPECT_EQ(access_traffic(e), std::nullopt);
}

TEST(RecentText, OneLinePerEntry) {
  EXPECT_EQ(rdp_recent_text({}, 0), "아직 없습니다.");
  auto s = session(kLateEvening, kLateEvening + 10);
  s.remote = true;
  s.to_phone = 2'000'000;
  // Set to zero explicitly: left unset, it would suppress the traffic part of the line.
  s.to_pc = 0;
  // The last action has no translation and must come through unchanged.
  s.actions = {"lock", "restart", "beep"};
  auto refusal = session(kLateEvening);
  refusal.refused = "unauthorized";
  refusal.attempts = 4;
  auto wake = session(kLateEvening);
  wake.event = "wake";
  wake.attempts = 1;
  // The session ends ten seconds later, still within 23:59, so start and end print alike;
  // 2,000,000 bytes in that time are 200 KB per second. The refusal shows its count of 4, the
  // event with one attempt shows none.
  EXPECT_EQ(rdp_recent_text({s, refusal, wake}, 0),
            "03-07 23:59~23:59  갤럭시  집 밖  2.0MB, 초당 200KB  잠금, 다시 시작, beep\n"
            "03-07 23:59  갤럭시  집 안  거절: 인증 실패 4번\n"
            "03-07 23:59  갤럭시  집 안  깨우기 부탁");
}

TEST(ReturnText, LatestEntryCountAndDateOnlyOnAnotherDay) {
  EXPECT_EQ(rdp_return_text({}, kLateEvening, 0), std::nullopt);
  auto a = session(kLateEvening - 7200, kLateEvening - 3600);
  a.device_name = "A";
  auto b = session(kLateEvening - 60);
  b.device_name = "B";
  b.remote = true;
  auto c = session(kLateEvening - 60);  // the same start as b, later in the list: it wins
  c.device_name = "C";
  EXPECT_EQ(rdp_return_text({a}, kLateEvening, 0),
            "자리를 비운 동안 원격 화면 접속이 있었습니다.\nA, 21:59~22:59, 집 안");
  // The list is deliberately out of time order. The count covers all three entries, though just
  // the latest is described.
  EXPECT_EQ(rdp_return_text({b, a, c}, kLateEvening, 0),
            "자리를 비운 동안 원격 화면 접속이 있었습니다. (3건)\nC, 23:58~?, 집 안");
  // An hour later it is 00:59 on the next day, so the start now carries its date.
  EXPECT_EQ(rdp_return_text({b}, kLateEvening + 3600, 0),
            "자리를 비운 동안 원격 화면 접속이 있었습니다.\nB, 03-07 23:58~?, 집 밖");
}

TEST(PairCode, BlankAfterTheFifthCharacter) {
  EXPECT_EQ(format_pair_code("12345678"), "12345 678");
  // Exactly five characters stay whole, with no trailing blank.
  EXPECT_EQ(format_pair_code("12345"), "12345");
  EXPECT_EQ(format_pair_code("123456"), "12345 6");
  // Each syllable takes three bytes, so counting bytes would cut inside the second one.
  EXPECT_EQ(format_pair_code("가나다라마바"), "가나다라마 바");
}

TEST(LanAddresses, PrivateAddressesOfRealAdapters) {
  const std::vector<std::pair<std::string, Ipv4>> interfaces = {
      {"en0", {192, 168, 0, 7}},      {"wlan0", {10, 0, 0, 2}},       {"Docker0", {172, 17, 0, 1}},
      {"eth0", {169, 254, 3, 4}},     {"eth0", {100, 64, 0, 1}},      {"eth0", {8, 8, 8, 8}},
      {"eth1", {192, 168, 0, 7}},     {"eth2", {172, 31, 255, 1}},    {"eth2", {172, 32, 0, 1}},
      {"tailscale0", {10, 1, 1, 1}},  {"My VPN", {10, 2, 2, 2}},      {"eth3", {172, 16, 0, 1}},
  };
  EXPECT_EQ(lan_addresses(interfaces),
            (std::vector<Ipv4>{{10, 0, 0, 2}, {172, 16, 0, 1}, {172, 31, 255, 1}, {192, 168, 0, 7}}));
}

TEST(ConnectHelp, AddressesOrTheNetworkHint) {
  const std::string head =
      "지금부터 2분 동안 새 폰을 이 PC에 연결할 수 있습니다.\n\n1. 폰과 이 PC를 같은 Wi-Fi에 연결합니다.\n"
      "2. 폰 앱에서 연결 → Wi-Fi → [Wi-Fi 기기 찾기]를 누릅니다.\n3. 목록에서 이 PC(\"책상\")를 고르면 PC에 "
      "숫자가 뜹니다.\n4. 그 숫자를 폰에 넣고 PC에서 [연결 허용]을 누릅니다.\n\n";
  EXPECT_EQ(connect_help_text("책상", {}),
            head + "이 PC의 네트워크 연결을 확인해 주세요(사설 IP 주소가 없습니다).");
  // Two addresses show that they are separated by a line break with none after the last.
  EXPECT_EQ(connect_help_text("책상", {{10, 0, 0, 2}, {192, 168, 1, 20}}),
            head + "목록에 없으면 폰의 [Wi-Fi로 PC 프로그램 연결]에서\n'PC 주소 입력'에 아래 주소를 넣어 주세요.\n"
                   "10.0.0.2\n192.168.1.20");
}

}  // namespace
}  // namespace quillmere::dialogs
