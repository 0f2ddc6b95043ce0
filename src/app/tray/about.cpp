#include "app/tray/about.hpp"

#include <fmt/format.h>

namespace quillmere::about {

std::filesystem::path notices_file(const std::filesystem::path& executable) {
  return executable.parent_path() / kNoticesFileName;
}

std::string running_text(std::string_view status, std::string_view outside, std::string_view remote_screen) {
  return fmt::format(
      "Quillmere PC가 실행 중입니다.\n화면 맨 위 메뉴 막대 오른쪽의 Quillmere 아이콘을 누르면 메뉴가 "
      "열립니다.\n아이콘이 보이지 않으면 메뉴 막대의 다른 아이콘이 가리고 있을 수 있습니다.\n\n{}\n{}\n{}"
      "\n\n폰을 처음 연결하려면 [새 폰 연결]을 누르세요.",
      status, outside, remote_screen);
}

}  // namespace quillmere::about
