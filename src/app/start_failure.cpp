/*
 * Builds the alert text for a settings folder that cannot be opened. keyring_help translates
 * keychain failures into advice, and folder_alert_text puts that advice, or else the error's own
 * text, below the heading and the path.
 */
#include "app/start_failure.hpp"

namespace quillmere::start_failure {
namespace {

constexpr std::string_view kLockedHelp =
    "시스템 키링(키 모음)이 잠겨 있어 이 PC의 열쇠를 꺼낼 수 없습니다.\n"
    "데스크탑에 암호로 로그인하면 로그인 키링이 풀립니다. 또는 \"암호 및 키\"(Seahorse) 같은 키링 관리자에서 "
    "기본 키링을 풀고 다시 실행해 주세요.";
constexpr std::string_view kNoKeyringHelp =
    "시스템 키링(키 모음)에 기본 키링이 없습니다.\n"
    "\"암호 및 키\"(Seahorse) 같은 키링 관리자에서 키링을 만들어 기본으로 정하고 다시 실행해 주세요.";
constexpr std::string_view kNoServiceHelp =
    "시스템 키링(키 모음) 서비스가 실행되고 있지 않습니다.\n"
    "gnome-keyring 같은 키링 서비스가 도는 데스크탑 세션에서 실행해 주세요.";
// Ends in a newline because keyring_help appends the error's text directly.
constexpr std::string_view kUnusableHelp = "시스템 키링(키 모음)을 쓸 수 없습니다.\n";

}  // namespace

std::optional<std::string> keyring_help(const identity::Error& error) {
  if (error.outcome != state_file::Outcome::KeychainUnavailable) return std::nullopt;
  // A keychain error without a recorded reason is treated as Unavailable.
  switch (error.keychain.value_or(keychain::Failure::Unavailable)) {
    case keychain::Failure::Locked: return std::string(kLockedHelp);
    case keychain::Failure::NoKeyring: return std::string(kNoKeyringHelp);
    case keychain::Failure::NoService: return std::string(kNoServiceHelp);
    // Leaves the switch for the return below, the only branch that shows the raw error text; the
    // other three replace it with advice.
    case keychain::Failure::Unavailable: break;
  }
  return std::string(kUnusableHelp) + error.text;
}

std::string folder_alert_text(const std::filesystem::path& folder, const identity::Error& error) {
  // An error unrelated to the keychain has no help, so its own text is used.
  return std::string(kFolderHeading) + "\n\n" + folder.string() + "\n" + keyring_help(error).value_or(error.text);
}

}  // namespace quillmere::start_failure
