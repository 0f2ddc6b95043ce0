#pragma once
// The desktop's parts of the server's configuration, set up in one place for the tray
// application and for quillmere-serve: the screen (the X server's that DISPLAY names), input,
// the H.264 encoder when its probe succeeds, the remote-desktop host, the receive folder and the
// default browse roots behind the folder gate, and the relay address.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/browse.hpp"
#include "core/server/server_config.hpp"
#include "core/view/screen.hpp"
#include "platform/reaper.hpp"

namespace quillmere::desktop_parts {

struct Options {
  // The user's home, where the receive folder and the default roots lie; none serves no files.
  std::optional<std::filesystem::path> home;
  // Served instead of the X server's screen (quillmere-serve's moving test pattern).
  std::shared_ptr<screen::ScreenSource> screen;
  // Replaces the relay's address, unchecked (the application reads QUILLMERE_RELAY_URL).
  std::optional<std::string> relay_url;
  // Whether the relay link runs towards the built-in relay when no address replaces it.
  bool builtin_relay = true;

  // The application's: $HOME (none when unset or empty), QUILLMERE_RELAY_URL when set.
  static Options of_this_user();
};

// What start-up keeps: the gate, which offers a root once the readability probe found it
// readable, and the default roots that the probe tries.
struct Parts {
  std::shared_ptr<browse::FolderGate> gate;
  std::vector<files::Root> default_roots;
};

// Sets the desktop's parts of `server`; `children` reaps the programs that a phone's links open.
Parts install(server_config::ServerConfig& server, const Options& options, std::shared_ptr<reaper::Reaper> children);

}  // namespace quillmere::desktop_parts
