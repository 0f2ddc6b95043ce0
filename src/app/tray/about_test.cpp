#include "app/tray/about.hpp"

#include <gtest/gtest.h>

namespace quillmere::about {
namespace {

TEST(About, NoticesBesideTheExecutableAndRunningText) {
  EXPECT_EQ(notices_file("/opt/quillmere/bin/quillmere-pc"), "/opt/quillmere/bin/THIRD-PARTY-NOTICES.txt");
  EXPECT_EQ(running_text("상태", "집 밖", "원격"),
            "Quillmere PC가 실행 중입니다.\n화면 맨 위 메뉴 막대 오른쪽의 Quillmere 아이콘을 누르면 메뉴가 열립니다.\n"
            "아이콘이 보이지 않으면 메뉴 막대의 다른 아이콘이 가리고 있을 수 있습니다.\n\n상태\n집 밖\n원격\n\n"
            "폰을 처음 연결하려면 [새 폰 연결]을 누르세요.");
}

}  // namespace
}  // namespace quillmere::about
