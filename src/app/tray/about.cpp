#include "app/tray/about.hpp"

#include <fmt/format.h>

namespace quillmere::about {

std::optional<std::filesystem::path> notices_file(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  const fs::path folder = executable.parent_path();
  const fs::path beside = folder / kNoticesFileName;
  const fs::path installed = (folder / kInstalledNoticesFolder / kNoticesFileName).lexically_normal();
  for (const fs::path& candidate : {beside, installed}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::string running_text(std::string_view status, std::string_view outside, std::string_view remote_screen) {
  return fmt::format(
      "Quillmere PC가 실행 중입니다.\n패널의 트레이(알림 영역)에 있는 Quillmere 아이콘을 누르면 메뉴가 "
      "열립니다.\n아이콘이 보이지 않으면 트레이의 숨은 아이콘 목록에 있을 수 있습니다.\n\n{}\n{}\n{}"
      "\n\n폰을 처음 연결하려면 [새 폰 연결]을 누르세요.",
      status, outside, remote_screen);
}

}  // namespace quillmere::about
