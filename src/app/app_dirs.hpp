#pragma once
// The settings folder of the desktop application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmere::app_dirs {

inline constexpr std::string_view kQualifier = "kr";
inline constexpr std::string_view kOrganisation = "morrowen";
inline constexpr std::string_view kApplication = "Quillmere PC";

// "kr.morrowen.Quillmere-PC": the three parts joined by dots, blanks in the name as "-".
std::string app_folder_name();

// $XDG_DATA_HOME (or $HOME/.local/share) / app_folder_name(); none without either variable.
std::optional<std::filesystem::path> data_folder();

// The folder "Quillmere PC" in the temporary folder, made private to this user (0700) when
// missing; refused when it is not a folder of this user's that only this user may enter.
Result<std::filesystem::path, std::string> private_fallback(const std::filesystem::path& temp);

// data_folder(), else the private fallback in the system's temporary folder.
Result<std::filesystem::path, std::string> settings_folder();

}  // namespace quillmere::app_dirs
