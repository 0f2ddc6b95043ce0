#pragma once
// Launch at login: an XDG autostart entry for the running executable. The entry's presence is
// the desktop's side of the state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmere::autostart {

// The application's identifier, the entry's file name without ".desktop".
inline constexpr std::string_view kAppId = "app.quillmere.pc";

// $XDG_CONFIG_HOME (or $HOME/.config) + "/autostart/" + kAppId + ".desktop"; none when neither
// is set.
std::optional<std::filesystem::path> launch_agent_file();

// True when the entry exists, whatever it holds.
bool launch_at_login();

// Writes the entry for the running executable (leaving one that already names it as it is), or
// removes it (a missing entry is success). The error says what failed.
Status<std::string> set_launch_at_login(bool on);

// The entry's text for an executable; an error for a path a desktop entry cannot hold.
Result<std::string, std::string> desktop_entry(std::string_view executable);

}  // namespace quillmere::autostart
