#include "app/tray/about.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quillmere::about {
namespace {

namespace fs = std::filesystem;

TEST(About, NoticesBesideTheExecutableElseWhereTheInstallPutsThem) {
  test::TempDir temp("about");
  const fs::path build = temp.path() / "build" / "quillmere-pc";
  const fs::path installed = temp.path() / "usr" / "bin" / "quillmere-pc";
  const fs::path doc = temp.path() / "usr" / "share" / "doc" / "quillmere-pc" / kNoticesFileName;
  fs::create_directories(build.parent_path());
  fs::create_directories(installed.parent_path());
  EXPECT_EQ(notices_file(build), std::nullopt);

  std::ofstream(build.parent_path() / kNoticesFileName) << "notices";
  EXPECT_EQ(notices_file(build), build.parent_path() / kNoticesFileName);
  EXPECT_EQ(notices_file(installed), std::nullopt);
  fs::create_directories(doc.parent_path());
  std::ofstream(doc) << "notices";
  EXPECT_EQ(notices_file(installed), doc);
  fs::create_directories(installed.parent_path() / kNoticesFileName);  // a folder of that name is no file
  EXPECT_EQ(notices_file(installed), doc);
}

TEST(About, RunningTextPointsAtThePanelsTray) {
  EXPECT_EQ(running_text("상태", "집 밖", "원격"),
            "Quillmere PC가 실행 중입니다.\n패널의 트레이(알림 영역)에 있는 Quillmere 아이콘을 누르면 메뉴가 열립니다.\n"
            "아이콘이 보이지 않으면 트레이의 숨은 아이콘 목록에 있을 수 있습니다.\n\n상태\n집 밖\n원격\n\n"
            "폰을 처음 연결하려면 [새 폰 연결]을 누르세요.");
}

}  // namespace
}  // namespace quillmere::about
