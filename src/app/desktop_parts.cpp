/*
 * Fills in a ServerConfig for this desktop part by part and returns what the caller still needs
 * afterwards. A screen or input that cannot be opened costs a warning and leaves its field as it
 * was, so install still finishes. Without a home the folder fields are not touched.
 */
#include "app/desktop_parts.hpp"

#include <cstdlib>
#include <string_view>

#include "app/desktop/desktop_input.hpp"
#include "app/desktop/desktop_screen.hpp"
#include "app/desktop/desktop_video.hpp"
#include "app/desktop/rdp_host.hpp"
#include "base/log.hpp"
#include "core/remote/relay.hpp"
#include "platform/display.hpp"
#include "platform/events.hpp"

namespace quillmere::desktop_parts {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::desktop_parts"); }

// Copies the value at once, since a later setenv may invalidate getenv's pointer. A variable set
// to nothing gives an empty string, not none.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Options Options::of_this_user() {
  Options options;
  if (const auto home = variable("HOME"); home && !home->empty()) options.home = *home;
  options.relay_url = variable(relay::kUrlVariable);
  return options;
}

Parts install(server_config::ServerConfig& server, const Options& options, std::shared_ptr<reaper::Reaper> children) {
  if (options.screen) {
    server.screen = options.screen;
  } else if (auto display = display::Display::create(); display.ok()) {
    server.screen = std::make_shared<desktop_screen::DesktopScreen>(*display);
  } else {
    logger()->warn("화면을 열지 못함: {}", display.error());
  }
  if (auto events = events::Events::create(); events.ok()) {
    server.input = std::make_shared<desktop_input::DesktopInput>(*events, std::move(children));
  } else {
    logger()->warn("입력을 열지 못함: {}", events.error());
  }
  if (desktop_video::probe()) server.video = std::make_shared<desktop_video::DesktopVideoEncoders>();
  // This computer's remote-desktop host, whose status is not reported.
  server.rdp = std::make_shared<rdp_host::DesktopRdpHost>();
  server.rdp_offered = false;

  Parts parts{std::make_shared<browse::FolderGate>(), {}};
  // Server and caller share this one gate, so a folder opened through the returned Parts is open
  // to the server too.
  server.browse_gate = parts.gate;
  if (options.home) {
    server.shared_folder = browse::receive_folder(*options.home);
    parts.default_roots = browse::default_roots(*options.home);
    server.browse_roots = parts.default_roots;
  }

  // With no address, override_url gets null and reports no replacement: the relay then stays if
  // builtin_relay is set and is dropped otherwise. A replaced address keeps the link even with
  // builtin_relay off.
  if (server.relay) {
    const bool replaced = server.relay->override_url(options.relay_url ? options.relay_url->c_str() : nullptr);
    if (!replaced && !options.builtin_relay) server.relay.reset();
  }
  server.bt_address.reset();
  logger()->info("블루투스 주소: {}", "None");
  return parts;
}

}  // namespace quillmere::desktop_parts
