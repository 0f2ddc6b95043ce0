#pragma once
// Whether this computer signs its user in by itself after a restart, and the help text the
// tray's restart sign-in row shows when it does not. Until someone signs in after a restart,
// nothing starts the application, so phones cannot reach the computer from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::restart_signin {

enum class RestartSignIn : std::uint8_t { NotOff, OffByUser, OffByPolicy };

// This desktop's state: the session manager decides who signs in, so it is never known to be
// off here.
RestartSignIn state();

// The state's name, as log lines print it.
std::string_view name(RestartSignIn state);

// The tray row's text: shown while access from outside is allowed and automatic sign-in after a
// restart is off.
std::optional<std::string_view> row_text(RestartSignIn state, bool allow_remote);

// The help the row shows when chosen: none while automatic sign-in is not off, and none where the
// user switched it off (the system's own settings say how to switch it on).
std::optional<std::string> row_help(RestartSignIn state);

// The help text for a state; none while automatic sign-in is not off.
std::optional<std::string> help_text(RestartSignIn state);

}  // namespace quillmere::restart_signin
