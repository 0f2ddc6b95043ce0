/*
 * Checks the whole settings-folder alert for each kind of keychain failure, then for an error that
 * has nothing to do with the keychain. The expected phrases are matched in order rather than as
 * full texts, so wording between them may change.
 */
#include "app/start_failure.hpp"

#include <gtest/gtest.h>

namespace quillmere::start_failure {
namespace {

using state_file::Outcome;

TEST(FolderAlert, AKeyringThatCannotBeUsedIsNamedAndOtherErrorsKeepTheirWords) {
  // Only printed in the alert; nothing is opened at this path.
  const std::filesystem::path folder = "/home/u/.local/share/kr.morrowen.Quillmere-PC";
  // A technical message that the locked, no-keyring and no-service alerts must replace and never
  // show.
  const std::string raw = "keychain write: storing the item failed: Object does not exist at path /x/collection/login";
  const struct {
    std::string_view what;
    identity::Error error;
    std::vector<std::string_view> says;  // in the detail, in this order
  } cases[] = {
      {"locked", {Outcome::KeychainUnavailable, raw, keychain::Failure::Locked},
       {"시스템 키링(키 모음)이 잠겨 있어", "데스크탑에 암호로 로그인하면 로그인 키링이 풀립니다", "\"암호 및 키\"(Seahorse)",
        "기본 키링을 풀고"}},
      {"no default keyring", {Outcome::KeychainUnavailable, raw, keychain::Failure::NoKeyring},
       {"시스템 키링(키 모음)에 기본 키링이 없습니다", "\"암호 및 키\"(Seahorse)", "키링을 만들어 기본으로 정하고"}},
      {"no service", {Outcome::KeychainUnavailable, raw, keychain::Failure::NoService},
       {"시스템 키링(키 모음) 서비스가 실행되고 있지 않습니다", "gnome-keyring"}},
      // Neither locked nor missing: the plain words, then the keychain's own.
      {"refused", {Outcome::KeychainUnavailable, "keychain read: search failed: refused", keychain::Failure::Unavailable},
       {"시스템 키링(키 모음)을 쓸 수 없습니다.\nkeychain read: search failed: refused"}},
      {"reason not known", {Outcome::KeychainUnavailable, "keychain read: odd", std::nullopt},
       {"시스템 키링(키 모음)을 쓸 수 없습니다.\nkeychain read: odd"}},
  };
  for (const auto& c : cases) {
    const std::string text = folder_alert_text(folder, c.error);
    const std::string head = "설정 폴더를 열 수 없어 시작하지 못했습니다.\n\n" + folder.string() + "\n";
    // The alert must begin with the heading, a blank line and the folder; everything after that is
    // the detail.
    ASSERT_EQ(text.rfind(head, 0), 0u) << c.what << ": " << text;
    const std::string detail = text.substr(head.size());
    std::size_t at = 0;
    for (const auto part : c.says) {
      // Each search starts where the previous phrase was found, so a phrase that occurs only
      // earlier in the text fails the test.
      at = detail.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.what << ": no \"" << part << "\" in order in: " << detail;
    }
    // Left out for Unavailable and for a missing reason, where the error's text is meant to
    // appear.
    if (c.error.keychain && *c.error.keychain != keychain::Failure::Unavailable) {
      EXPECT_EQ(detail.find("Object does not exist"), std::string::npos) << c.what << ": the raw message stays out";
    }
  }

  // A folder that fails for another reason says so in the error's words, as before.
  const identity::Error unreadable = identity::Error::of(Outcome::Other, "read /f/identity.json: Is a directory");
  // Outcome::Other gets no keyring help, so the message follows the folder unchanged.
  EXPECT_EQ(folder_alert_text(folder, unreadable),
            "설정 폴더를 열 수 없어 시작하지 못했습니다.\n\n" + folder.string() + "\nread /f/identity.json: Is a directory");
}

}  // namespace
}  // namespace quillmere::start_failure
