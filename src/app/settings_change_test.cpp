/*
 * Runs the settings flows against a real Store in a temporary folder, with a fake keychain and a
 * Desk that only records. Tests cause failures through break_saves, toasts_work and awake_works,
 * then look at the recorded vectors, the captured log and the stored settings. Between them they
 * check that side effects follow only a successful save, and that each notice falls back or
 * repeats as intended.
 */
#include "app/settings_change.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialogs.hpp"
#include "app/firewall.hpp"
#include "base/log.hpp"
#include "platform/fakes/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::settings_change {
namespace {

namespace fs = std::filesystem;
using settings::FileAccess;

// A Store in a temporary folder and a desk that records what it was asked to show.
class SettingsChangeTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = identity::Store::open(folder(), std::make_shared<secret::KeyCache>(keychain));
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(opened.ok());
    store = std::make_unique<identity::SharedStore>(std::move(*opened));
  }

  fs::path folder() const { return temp.path() / "settings"; }
  // Returns a copy made while the lock is held, so a value kept by a test does not follow later
  // changes.
  settings::Settings now() { return store->lock()->settings(); }
  // Every later settings write fails: the temporary file's place is taken by a folder.
  void break_saves() { fs::create_directory(folder() / "settings.tmp"); }

  // Each call builds a new Desk, but all of them write to this fixture's vectors and read its
  // flags at the moment of the call, so a flag can be flipped between two calls.
  Desk desk() {
    return Desk{
        .show_error = [this](std::string_view text) { errors.emplace_back(text); },
        .show_info_async = [this](std::string_view text) { windows.emplace_back(text); },
        .tray_toast =
            [this](std::string_view, std::string_view text) {
              // A refused notification is not recorded; returning false is what sends the caller
              // to its window fallback.
              if (toasts_work) toasts.emplace_back(text);
              return toasts_work;
            },
        .keep_awake =
            [this](bool on) -> Status<std::string> {
              // Recorded before the outcome is decided, so failed attempts appear in `awake` too.
              awake.push_back(on);
              if (awake_works) return Unit{};
              return Err(std::string("no inhibitor"));
            },
    };
  }

  // Declared before `store` and so destroyed after it: the folder outlives the Store that writes
  // there.
  test::TempDir temp{"settings-change"};
  // Kept as a member so that a test can open a second Store on the same folder with the same
  // keychain.
  std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
  std::unique_ptr<identity::SharedStore> store;
  std::vector<std::string> errors, windows, toasts;
  std::vector<bool> awake;
  bool toasts_work = true;
  bool awake_works = true;
  test::LogCapture logs{log::get("quillmere_pc::settings_change"), 16};
};

TEST_F(SettingsChangeTest, ASavedChangeReachesTheFileAndTheDirectWish) {
  ASSERT_TRUE(update_settings(*store, [](settings::Settings& s) { s.allow_direct = true; }).ok());
  // allow_direct alone is not enough: direct_wanted turns true only once apply_remote has switched
  // outside access on as well.
  EXPECT_FALSE(firewall::direct_wanted(now())) << "outside access is still off";
  ASSERT_TRUE(apply_remote(*store, true, desk()));
  EXPECT_TRUE(firewall::direct_wanted(now()));

  // A new process reads what was saved.
  auto reopened = identity::Store::open(folder(), std::make_shared<secret::KeyCache>(keychain));
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(reopened->settings().allow_direct);
  EXPECT_TRUE(reopened->settings().allow_remote);
  // No test code sets this flag; apply_remote adds it when switching on.
  EXPECT_TRUE(reopened->settings().remote_explained);
}

TEST_F(SettingsChangeTest, AFailedSaveChangesNothingAndSaysWhy) {
  ASSERT_TRUE(update_settings(*store, [](settings::Settings& s) { s.allow_direct = true; }).ok());
  // Taken after one good save, so the comparison below shows that the failed changes left
  // allow_direct and all other settings as they were.
  const auto before = now();
  break_saves();

  EXPECT_FALSE(apply_remote(*store, true, desk()));
  EXPECT_FALSE(update_or_alert(*store, [](settings::Settings& s) { s.allow_screen_view = false; }, desk()));
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(firewall::direct_wanted(now()));
  EXPECT_TRUE(awake.empty()) << "keep-awake follows only a saved setting";
  // One alert for each of the two failed calls above.
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(errors[0].rfind("설정을 저장하지 못했습니다.\n", 0), 0u);
  EXPECT_GT(errors[0].size(), std::string("설정을 저장하지 못했습니다.\n").size()) << "the error's text follows";

  update_or_warn(*store, [](settings::Settings& s) { s.first_qr_shown = true; }, "설정 저장 실패: ");
  EXPECT_EQ(errors.size(), 2u) << "a background record only logs";
  EXPECT_NE(logs.last().find("설정 저장 실패: "), std::string::npos);
  // The in-memory record must not run ahead of the file, even for a change that only logs its
  // failure.
  EXPECT_FALSE(now().first_qr_shown);
}

TEST_F(SettingsChangeTest, OutsideAccessDrivesKeepAwake) {
  ASSERT_TRUE(apply_remote(*store, true, desk()));
  ASSERT_TRUE(apply_remote(*store, false, desk()));
  // One keep-awake call per saved change, in order, with the value that was saved.
  EXPECT_EQ(awake, (std::vector<bool>{true, false}));
  EXPECT_FALSE(now().allow_remote);
  EXPECT_TRUE(now().remote_explained) << "never cleared";

  awake_works = false;
  // Returns true although the inhibitor fails, because the result reports the save and not the
  // side effect.
  EXPECT_TRUE(apply_remote(*store, true, desk())) << "the setting stays saved";
  EXPECT_TRUE(now().allow_remote);
  EXPECT_NE(logs.last().find("절전 막기 설정 실패"), std::string::npos);
  EXPECT_TRUE(errors.empty());
}

TEST_F(SettingsChangeTest, OnlyGoingToAWritingModeAsks) {
  struct Case {
    FileAccess from, to;
    FileModeStep step;
  };
  // Covers no change, entering a writing mode from Off and from Read, moving between writing
  // modes, and leaving them. Only the second group asks for confirmation.
  const std::vector<Case> cases = {
      {FileAccess::Read, FileAccess::Read, FileModeStep::Nothing},
      {FileAccess::Off, FileAccess::Write, FileModeStep::Confirm},
      {FileAccess::Read, FileAccess::Both, FileModeStep::Confirm},
      {FileAccess::Write, FileAccess::Both, FileModeStep::Save},
      {FileAccess::Both, FileAccess::Write, FileModeStep::Save},
      {FileAccess::Both, FileAccess::Off, FileModeStep::Save},
      {FileAccess::Write, FileAccess::Read, FileModeStep::Save},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_mode_step(c.from, c.to), c.step) << int(c.from) << " -> " << int(c.to);
  }
  // Unset "fileAccess" with "allowFiles" on is read already.
  settings::Settings s;
  s.allow_files = true;
  // The comparison must use the effective mode: choosing Read here changes nothing, although the
  // file-access field itself was never set.
  EXPECT_EQ(file_mode_step(s.effective_file_access(), FileAccess::Read), FileModeStep::Nothing);
}

TEST_F(SettingsChangeTest, TheFirstViewNoticeShowsOncePerSettingsFolder) {
  break_saves();
  first_view_notice(*store, desk());
  EXPECT_EQ(toasts.size(), 1u) << "shown even when its record fails";
  EXPECT_NE(logs.last().find("알림 표시 기록 실패: "), std::string::npos);
  // Removing the blocking folder lets the next save succeed.
  fs::remove(folder() / "settings.tmp");

  first_view_notice(*store, desk());
  // Trace of the three calls: the first shows the notice but cannot record it, the second shows
  // and records it, and this one returns early. That makes two notifications.
  first_view_notice(*store, desk());
  ASSERT_EQ(toasts.size(), 2u) << "shown again after the failed record, then no more";
  EXPECT_EQ(toasts[1],
            "폰에서 이 PC 화면의 커서 주변을 보고 있습니다.\n원하지 않으면 트레이 메뉴에서 \"화면 보기 허용\"을 꺼 "
            "주세요.");
  EXPECT_TRUE(now().view_notice_shown);
}

TEST_F(SettingsChangeTest, NoticesFallBackToAWindowWhenNoNotificationCanBePosted) {
  remote_notice("Pixel", desk());
  rdp_notice("Pixel", true, desk());
  // With notifications working, each notice arrives once as a toast and opens no window.
  EXPECT_EQ(toasts, (std::vector<std::string>{dialogs::remote_toast_text("Pixel"), dialogs::rdp_toast_text("Pixel", true)}));
  EXPECT_TRUE(windows.empty());

  toasts_work = false;
  remote_notice("Pixel", desk());
  rdp_notice("Pixel", false, desk());
  // In the window remote_notice uses its own text, while rdp_notice repeats the text of its
  // notification.
  EXPECT_EQ(windows,
            (std::vector<std::string>{dialogs::remote_notice_text("Pixel"), dialogs::rdp_toast_text("Pixel", false)}));
  EXPECT_NE(logs.last().find("트레이 알림을 띄우지 못해 창으로 알립니다"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::settings_change
