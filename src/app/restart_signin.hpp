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

// The row's help text; none while automatic sign-in is not off.
std::optional<std::string> help_text(RestartSignIn state);

}  // namespace quillmere::restart_signin
