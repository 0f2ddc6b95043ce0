#pragma once
// The about menu's pieces: where the open-source notices lie, and the running-info text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::about {

inline constexpr std::string_view kNoticesFileName = "THIRD-PARTY-NOTICES.txt";
// The installed notices' folder, from the executable's (bin/ to share/doc/quillmere-pc/, where
// the install puts them).
inline constexpr std::string_view kInstalledNoticesFolder = "../share/doc/quillmere-pc";

// The notices file: beside the executable (in the build tree), else in the installed
// documentation folder; none when neither holds one.
std::optional<std::filesystem::path> notices_file(const std::filesystem::path& executable);

// The running-info window's text around the tray's status, outside-home and remote-screen lines.
std::string running_text(std::string_view status, std::string_view outside, std::string_view remote_screen);

}  // namespace quillmere::about
