/*
 * Decides which restart sign-in texts the tray shows, purely from a RestartSignIn value and, for
 * the row, the remote-access switch. On this platform state() is constant, so feeding its result
 * to the other functions yields no row and no help.
 */
#include "app/restart_signin.hpp"

namespace quillmere::restart_signin {
namespace {

// Ends without a newline, so each text appended in help_text starts with its own "\n".
constexpr std::string_view kLead =
    "이 PC는 다시 켜진 뒤 누군가 로그인하기 전까지\n밖에서 접속할 수 없습니다.\n\n"
    "PC의 \"다시 시작 뒤 자동 로그인\"을 켜면\n다시 켜져도 Quillmere PC가 저절로 시작됩니다.";

}  // namespace

RestartSignIn state() { return RestartSignIn::NotOff; }

std::string_view name(RestartSignIn state) {
  switch (state) {
    case RestartSignIn::NotOff: return "NotOff";
    case RestartSignIn::OffByUser: return "OffByUser";
    case RestartSignIn::OffByPolicy: return "OffByPolicy";
  }
  // Reached only by a value outside the three enumerators.
  return "NotOff";
}

std::optional<std::string_view> row_text(RestartSignIn state, bool allow_remote) {
  // Both conditions must hold for a row: (OffByPolicy, false) and (NotOff, true) each give
  // nullopt.
  if (!allow_remote || state == RestartSignIn::NotOff) return std::nullopt;
  return "다시 켜진 뒤에는 로그인해야 접속됩니다...";
}

std::optional<std::string> row_help(RestartSignIn state) {
  // help_text does have a text for OffByUser, ending in a question, so that case is filtered here
  // and the other two states pass through.
  if (state == RestartSignIn::OffByUser) return std::nullopt;
  return help_text(state);
}

std::optional<std::string> help_text(RestartSignIn state) {
  switch (state) {
    case RestartSignIn::NotOff:
      return std::nullopt;
    case RestartSignIn::OffByUser:
      return std::string(kLead) +
             "\n지금은 꺼져 있습니다.\n\nPC 설정 > 계정 > 로그인 옵션 > 추가 설정\n\n"
             "PC 설정의 로그인 옵션을 열까요?";
    case RestartSignIn::OffByPolicy:
      return std::string(kLead) +
             "\n이 PC에서는 정책으로 막혀 있어 여기서 바꿀 수 없습니다.\n\n"
             "정전처럼 PC가 스스로 다시 시작한 것이 아니면\n그래도 로그인이 필요합니다.";
  }
  return std::nullopt;
}

}  // namespace quillmere::restart_signin
