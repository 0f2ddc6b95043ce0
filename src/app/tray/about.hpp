#pragma once
// The about menu's pieces: where the open-source notices lie, and the running-info text.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::about {

inline constexpr std::string_view kNoticesFileName = "THIRD-PARTY-NOTICES.txt";

// The notices file beside the executable.
std::filesystem::path notices_file(const std::filesystem::path& executable);

// The running-info window's text around the tray's status, outside-home and remote-screen lines.
std::string running_text(std::string_view status, std::string_view outside, std::string_view remote_screen);

}  // namespace quillmere::about
