/*
 * Turns phone names, ports, access-log records and network addresses into Korean wording and hands
 * finished requests to `alerts`. Questions pass through `question` or `removal`, which pair a
 * request with the index of its yes button, and `confirm` compares the user's answer with that
 * index before it runs the callback. Log records go through `local_time` for dates and clock
 * times; `access_span` and `access_traffic` then supply the pieces that the two log summaries
 * join. Nothing here keeps state between calls, so callers pass in the current time and the UTC
 * offset.
 */
#include "app/dialogs/dialogs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/remote/relay.hpp"

namespace quillmere::dialogs {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// `yes` is an index into `buttons`, so reordering a button list means changing the index passed
// with it. The focus stays where `alert_request` puts it.
Confirmation question(std::string text, std::vector<std::string> buttons, std::size_t yes,
                      bool warning = false) {
  auto request = alerts::alert_request(kTitle, text, std::move(buttons));
  request.warning = warning;
  return Confirmation{std::move(request), yes};
}

// A question whose yes removes something: the focus starts on the other button.
Confirmation removal(std::string text, std::vector<std::string> buttons, std::size_t yes, bool warning = false) {
  Confirmation q = question(std::move(text), std::move(buttons), yes, warning);
  // Picks the other button of a pair: yes at 0 gives focus 1, any other yes gives focus 0. This
  // assumes a list of two buttons.
  q.request.default_button = yes == 0 ? 1 : 0;
  return q;
}

std::string_view place_word(bool remote) { return remote ? "집 밖" : "집 안"; }

// An unknown reason becomes a fixed phrase, so the raw word does not reach the user. `action_word`
// differs: it returns an unknown action unchanged, as a view into the caller's string.
std::string_view refusal_word(std::string_view refused) {
  if (refused == "pairing") return "집 밖 짝 맺기";
  if (refused == "unauthorized") return "인증 실패";
  return "알 수 없음";
}

std::string_view action_word(std::string_view action) {
  if (action == "lock") return "잠금";
  if (action == "sleep") return "절전";
  if (action == "restart") return "다시 시작";
  if (action == "shutdown") return "종료";
  return action;
}

// A moment in local time: its day since the epoch and its second of that day.
struct LocalTime {
  std::int64_t day = 0;
  std::int64_t second = 0;
};

// Splits a shifted timestamp with floor division. C++ division truncates toward zero, so a
// negative time needs the correction: secs 60 with offset -3600 gives t = -3540, day 0 and second
// -3540, which becomes second 82860 of day -1, that is 23:01 on 31 December.
LocalTime local_time(std::uint64_t secs, std::int32_t utc_offset) {
  const std::int64_t t = static_cast<std::int64_t>(secs) + utc_offset;
  std::int64_t day = t / kSecondsPerDay;
  std::int64_t second = t % kSecondsPerDay;
  if (second < 0) {
    second += kSecondsPerDay;
    --day;
  }
  return {day, second};
}

std::chrono::year_month_day civil(const LocalTime& t) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{t.day}}};
}

// Seconds are cut off, not rounded: second 86370 of a day prints as 23:59.
std::string clock_text(const LocalTime& t) {
  return fmt::format("{:02}:{:02}", t.second / 3600, t.second / 60 % 60);
}

// The trailing blank lets `access_span` append the clock time directly.
std::string date_text(const LocalTime& t) {
  const auto date = civil(t);
  return fmt::format("{:02}-{:02} ", static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

bool same_month_day(const LocalTime& a, const LocalTime& b) {
  const auto x = civil(a);
  const auto y = civil(b);
  return x.month() == y.month() && x.day() == y.day();
}

// A record with neither a refusal nor an event is a session; `access_span` shows an open end for
// such records alone.
bool is_session(const rdp_log::RdpAccess& e) { return !e.refused && !e.event; }

std::uint64_t rounded_rate(double value) {
  const double r = std::round(value);
  // Written as a negation so that NaN, which fails every ordered comparison, also yields 0 along
  // with zero and negative rates.
  if (!(r > 0)) return 0;
  // The largest 64-bit value rounds up to 2^64 as a double. Anything from there on must be
  // clamped, because converting an out-of-range double to an integer is undefined.
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(r);
}

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Takes the name by value because it is lowercased in place. The words match anywhere in it, so
// "Docker0" and "My VPN" both count as virtual.
bool is_virtual_adapter(std::string name) {
  static constexpr std::string_view kWords[] = {
      "vmware", "virtualbox", "vethernet", "hyper-v", "wsl",     "docker",    "vpn",     "tap-",
      "wintun", "tailscale",  "zerotier",  "hamachi", "bluetooth", "loopback", "pseudo"};
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

}  // namespace

Confirmation delete_confirmation(std::string_view phone_name) {
  return removal(cat("짝 맺은 목록에서 삭제할까요?\n\n", phone_name,
                      "\n\n삭제하면 이 폰은 다시 짝 맺어야 연결할 수 있습니다."),
                  {"삭제", "취소"}, 0, true);
}

Confirmation direct_confirmation(std::uint16_t port) {
  return question(fmt::format("집 밖에서 폰이 중계 서버를 거치지 않고 이 PC에 바로\n연결되어 빠르게 "
                              "전송됩니다(P2P 직접연결).\n\n· 공유기에 {}번 포트를 엽니다.\n· "
                              "공유기에서 포트가 안 열리면 지금처럼 중계 서버로 연결.\n\n허용하시겠어요?",
                              port),
                  {"아니오", "허용"}, 1);
}

// The hint about connecting once at home is added just for a user without a connected phone; the
// rest of the text is the same in both cases.
Confirmation remote_confirmation(bool phone_connected) {
  std::string text = cat("집 밖에서도 폰으로 이 PC에 연결할 수 있습니다.\n\n· 페어링 된 폰만 연결됩니다.\n· "
                         "내용은 암호화되어 서버(",
                         relay::kRelayHost,
                         ")도 볼 수 없습니다.\n· PC마다 월 100MB까지 무료입니다.\n· 켜 두는 동안에는 "
                         "PC가 잠자기에 들어가지 않습니다\n  (덮개를 닫으면 잠듭니다).\n\n");
  if (!phone_connected) text += "집에서 폰을 한 번 연결해 두어야 집 밖에서도 연결됩니다.\n\n";
  text += "허용하시겠어요?";
  return question(std::move(text), {"아니오", "허용"}, 1);
}

Confirmation file_write_confirmation() {
  return question(
      "폰에서 이 PC의 내 폴더(데스크탑, 문서 등)에\n파일을 넣을 수 있습니다.\n\n· 폰의 [파일 전송]에서 "
      "보고 있는 폴더에 저장됩니다.\n· 같은 이름이 있으면 새 이름으로 저장합니다\n  (덮어쓰거나 "
      "지우지 않습니다).\n· 페어링 된 폰만 쓸 수 있고 집 밖 연결에서도 됩니다.\n\n허용하시겠어요?",
      {"아니오", "허용"}, 1);
}

Confirmation remove_browse_folder_confirmation(std::string_view path) {
  return removal(cat("휴대폰이 둘러볼 폴더에서 뺄까요?\n\n", path, "\n\n폴더와 그 안의 파일은 그대로 있습니다."),
                  {"빼기", "취소"}, 0);
}

// Neither choice removes anything, so this uses `question` and leaves the focus alone although yes
// is the first button.
Confirmation running_confirmation(std::string_view running_text) {
  return question(std::string(running_text), {"새 폰 연결", "닫기"}, 0);
}

alerts::AlertRequest error_alert(std::string_view text) {
  auto request = alerts::alert_request(kTitle, text, {"확인"});
  request.warning = true;
  return request;
}

alerts::AlertRequest info_alert(std::string_view text) { return alerts::alert_request(kTitle, text, {"확인"}); }

// An empty optional compares unequal to every index, so a window closed without a button counts as
// a no.
bool is_yes(const Confirmation& q, std::optional<std::size_t> answer) { return answer == q.yes; }

void show_error(const alerts::Alerts& alerts, std::string_view text) { (void)alerts.show_dismissible(error_alert(text)); }

void show_info_async(const alerts::Alerts& alerts, std::string_view text) {
  (void)alerts.show_dismissible(info_alert(text));
}

// The callback takes its own copy of the yes index and owns `on_yes`, because the window can
// outlast this call and the `question` reference with it. An empty `on_yes` is skipped, since
// calling an empty `std::function` throws.
void confirm(const alerts::Alerts& alerts, const Confirmation& question, std::function<void()> on_yes) {
  (void)alerts.show_dismissible(question.request, [yes = question.yes, on_yes = std::move(on_yes)](alerts::Answer answer) {
    if (answer == yes && on_yes) on_yes();
  });
}

bool confirm_rdp() { return false; }

std::string open_failed_text(std::string_view target, std::string_view reason) {
  return cat("열지 못했습니다.\n\n", target, cat("\n", reason));
}

std::string rdp_toast_text(std::string_view name, bool remote) {
  return cat(name, remote ? "에서 집 밖 연결로 원격 화면에 접속했습니다." : "에서 원격 화면으로 접속했습니다.");
}

std::string remote_toast_text(std::string_view name) {
  return cat(name, "이(가) 집 밖에서 이 PC에 연결했습니다.\n원하지 않으면 트레이 메뉴에서 \"집 밖에서 연결 허용\"을 꺼 주세요.");
}

std::string remote_notice_text(std::string_view name) {
  return cat(name, "이(가) 집 밖에서 이 PC에 연결했습니다.\n\n원하지 않으면 트레이 메뉴에서 \"집 밖에서 연결 허용\"을 꺼 주세요.");
}

std::string file_taken_text(std::string_view label) { return cat("휴대폰이 파일을 가져갔습니다: ", label); }
std::string file_received_text(std::string_view label) { return cat("휴대폰에서 파일을 받았습니다: ", label); }

// Counts of 0 and 1 print the bare word; a number appears from 2 on, as in "깨우기 부탁 2번". Words
// other than "wake" are shown as they are.
std::string event_text(std::string_view word, std::uint32_t attempts) {
  const std::string_view shown = word == "wake" ? std::string_view("깨우기 부탁") : word;
  if (attempts > 1) return fmt::format("{} {}번", shown, attempts);
  return std::string(shown);
}

std::string refused_text(std::string_view word, std::uint32_t attempts) {
  if (attempts < 2) return cat("거절: ", refusal_word(word));
  return fmt::format("거절: {} {}번", refusal_word(word), attempts);
}

// Formats "start~end" in local time. The optional date belongs to the start, and the end is a
// clock time alone, so a span across midnight reads like 23:59~00:01.
std::string access_span(const rdp_log::RdpAccess& e, std::int32_t utc_offset, bool show_date) {
  const LocalTime start = local_time(e.started, utc_offset);
  std::string out = show_date ? date_text(start) : std::string();
  out += clock_text(start);
  if (is_session(e)) {
    out += "~";
    if (e.ended) {
      out += clock_text(local_time(*e.ended, utc_offset));
    } else {
      // An open session is marked either as cut, with its end unknown, or with a plain question
      // mark.
      out += e.cut ? "끝 모름" : "?";
    }
  } else if (e.ended && *e.ended != e.started) {
    out += "~" + clock_text(local_time(*e.ended, utc_offset));
  }
  return out;
}

// Needs an end and both byte counters; a counter of 0 is still a value, a missing one suppresses
// the text. Units are decimal: 1,500,000 bytes in 10 seconds gives "1.5MB, 초당 150KB".
std::optional<std::string> access_traffic(const rdp_log::RdpAccess& e) {
  if (!e.ended || !e.to_phone || !e.to_pc) return std::nullopt;
  const std::uint64_t total = *e.to_phone + *e.to_pc;
  std::string out = fmt::format("{:.1f}MB", static_cast<double>(total) / 1'000'000.0);
  // Without a positive duration there is no rate. The check also keeps the unsigned subtraction
  // below from wrapping and the division from hitting zero.
  if (e.started >= *e.ended) return out;
  const double rate = static_cast<double>(total) / static_cast<double>(*e.ended - e.started) / 1000.0;
  return fmt::format("{}, 초당 {}KB", out, rounded_rate(rate));
}

// Writes one line per entry in the order given, without sorting. A refusal takes precedence over
// an event, and traffic and actions are added for sessions alone.
std::string rdp_recent_text(const std::vector<rdp_log::RdpAccess>& entries, std::int32_t utc_offset) {
  if (entries.empty()) return "아직 없습니다.";
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "\n";
    out += fmt::format("{}  {}  {}", access_span(e, utc_offset, true), e.device_name, place_word(e.remote));
    if (e.refused) {
      out += "  " + refused_text(*e.refused, e.attempts);
    } else if (e.event) {
      out += "  " + event_text(*e.event, e.attempts);
    } else {
      if (auto traffic = access_traffic(e)) out += "  " + *traffic;
      if (!e.actions.empty()) {
        out += "  ";
        for (std::size_t i = 0; i < e.actions.size(); ++i) {
          if (i > 0) out += ", ";
          out += action_word(e.actions[i]);
        }
      }
    }
  }
  return out;
}

std::optional<std::string> rdp_return_text(const std::vector<rdp_log::RdpAccess>& entries,
                                           std::uint64_t now_secs, std::int32_t utc_offset) {
  if (entries.empty()) return std::nullopt;
  const rdp_log::RdpAccess* latest = &entries.front();
  for (const auto& e : entries) {
    // The list need not be sorted. With `>=`, the later of two entries with the same start wins.
    if (e.started >= latest->started) latest = &e;
  }
  const std::string count = entries.size() > 1 ? fmt::format(" ({}건)", entries.size()) : std::string();
  // Both moments are shifted by the same offset first, so "another day" means the user's local
  // day, not the UTC one.
  const bool show_date =
      !same_month_day(local_time(now_secs, utc_offset), local_time(latest->started, utc_offset));
  return fmt::format("자리를 비운 동안 원격 화면 접속이 있었습니다.{}\n{}, {}, {}", count, latest->device_name,
                     access_span(*latest, utc_offset, show_date), place_word(latest->remote));
}

std::string recent_access_text(std::string_view outside_text, std::string_view remote_screen_text) {
  return fmt::format("집 밖 연결\n{}\n\n원격 화면 접속\n{}", outside_text, remote_screen_text);
}

std::string format_pair_code(std::string_view code) {
  // Characters, not bytes: split after the fifth UTF-8 sequence.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top two bits. Skipping them means `i` stops at the
    // first byte of a character, so the cut cannot fall inside one.
    if ((static_cast<unsigned char>(code[i]) & 0xC0) == 0x80) continue;
    // The blank goes in when a sixth character begins, so a code of five or fewer comes back
    // unchanged. Six Hangul syllables of three bytes each are cut at byte 15.
    if (chars == 5) return cat(code.substr(0, i), " ", code.substr(i));
    ++chars;
  }
  return std::string(code);
}

std::string connect_help_text(std::string_view computer_name, const std::vector<Ipv4>& addresses) {
  std::string out = cat(
      "지금부터 2분 동안 새 폰을 이 PC에 연결할 수 있습니다.\n\n1. 폰과 이 PC를 같은 Wi-Fi에 연결합니다.\n2. "
      "폰 앱에서 연결 → Wi-Fi → [Wi-Fi 기기 찾기]를 누릅니다.\n3. 목록에서 이 PC(\"",
      computer_name,
      "\")를 고르면 PC에 숫자가 뜹니다.\n4. 그 숫자를 폰에 넣고 PC에서 [연결 허용]을 누릅니다.\n\n");
  if (addresses.empty()) return out + "이 PC의 네트워크 연결을 확인해 주세요(사설 IP 주소가 없습니다).";
  out += "목록에 없으면 폰의 [Wi-Fi로 PC 프로그램 연결]에서\n'PC 주소 입력'에 아래 주소를 넣어 주세요.\n";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += "\n";
    const auto& a = addresses[i];
    out += fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  return out;
}

std::vector<Ipv4> private_ipv4() {
  std::vector<std::pair<std::string, Ipv4>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    Ipv4 address{};
    // `s_addr` is in network byte order, so a plain copy puts the first octet at index 0, as
    // `is_private` and the dotted output expect.
    std::memcpy(address.data(), &in->sin_addr.s_addr, address.size());
    found.emplace_back(i->ifa_name, address);
  }
  // The names were copied into strings above, so the list can be freed before the filter runs.
  freeifaddrs(list);
  return lan_addresses(found);
}

std::vector<Ipv4> lan_addresses(const std::vector<std::pair<std::string, Ipv4>>& interfaces) {
  std::vector<Ipv4> kept;
  for (const auto& [name, address] : interfaces) {
    if (is_private(address) && !is_virtual_adapter(name)) kept.push_back(address);
  }
  std::sort(kept.begin(), kept.end());  // bytewise in network order: the 32-bit order
  // `std::unique` drops adjacent repeats alone, which is why the sort comes first. An address
  // shared by two adapters is then listed once.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace quillmere::dialogs
