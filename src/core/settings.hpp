#pragma once
// The user's settings record ("settings.json"), and the JSON rules every state file of the
// settings folder shares: a pretty layout with two-space indentation, and objects whose known
// keys may appear at most once (unknown keys are skipped).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.hpp"
#include "proto/result.hpp"

namespace quillmere::settings {

// The user's choice of file-transfer mode.
enum class FileAccess : std::uint8_t { Off, Read, Write, Both };

std::string_view file_access_name(FileAccess access);

struct Settings {
  bool allow_screen_view = true;
  bool launch_at_login = true;
  bool view_notice_shown = false;
  std::string firewall_notice;
  bool allow_remote = false;
  bool allow_direct = false;
  bool remote_explained = false;
  bool remote_notice_shown = false;
  bool allow_rdp = false;
  bool first_qr_shown = false;
  bool allow_files = true;
  bool allow_browse = true;
  std::vector<std::string> browse_folders;
  std::optional<FileAccess> file_access;  // none until the user has chosen a mode
  std::vector<std::string> trusted_networks;
  std::vector<std::string> declined_networks;

  Settings clone() const { return *this; }

  // "fileAccess" when it holds a mode; otherwise read when "allowFiles" is true, off when not.
  FileAccess effective_file_access() const;

  // True when every text in the record is valid UTF-8, so that the file reads back.
  bool texts_valid() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the bytes of "settings.json": an object (known keys once each, unknown keys skipped,
// missing keys at their defaults) or an array of up to sixteen values in key order. The error
// text names the first rule broken.
Result<Settings, std::string> read(std::string_view text);

// The bytes of "settings.json": all sixteen keys in order, pretty, no newline at the end.
std::string write(const Settings& s);

// ---- shared by the state files ------------------------------------------------------------

// Writes a value as pretty JSON: one member or element per line, indented by two spaces per
// level, "key": value, empty arrays and objects as [] and {}; no newline at the end. Texts are
// escaped as in compact JSON (UTF-8 written as it is).
std::string pretty(const json::Value& value);

// Builders for the trees given to `pretty`.
json::Value uint_value(std::uint64_t v);
json::Value string_list(const std::vector<std::string>& items);

// Looks up the known keys of an object, in the order of `names`. A known key that occurs twice
// fails with "duplicate field `key`"; unknown keys are skipped; a missing key gives null.
template <std::size_t N>
Result<std::array<const json::Value*, N>, std::string> known_members(
    const json::Value& object, const std::array<std::string_view, N>& names) {
  std::array<const json::Value*, N> found{};
  for (const auto& member : object.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.name != names[i]) continue;
      if (found[i] != nullptr) return Err(std::string("duplicate field `") + member.name + "`");
      found[i] = &member.value;
    }
  }
  return found;
}

// Reads an array whose every element is a string; none otherwise.
std::optional<std::vector<std::string>> read_string_list(const json::Value& value);

}  // namespace quillmere::settings
