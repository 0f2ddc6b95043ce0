#pragma once
// The user's settings record ("settings.json"): pretty JSON, each known key at most once
// (unknown keys are skipped).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/record.hpp"
#include "base/result.hpp"

namespace quillmere::settings {

// The user's choice of file-transfer mode.
enum class FileAccess : std::uint8_t { Off, Read, Write, Both };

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

  // The keys in file order, which is also the order of the array form.
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{
        defaulted("allowScreenView", &Settings::allow_screen_view),
        defaulted("launchAtLogin", &Settings::launch_at_login),
        defaulted("viewNoticeShown", &Settings::view_notice_shown),
        defaulted("firewallNotice", &Settings::firewall_notice),
        defaulted("allowRemote", &Settings::allow_remote),
        defaulted("allowDirect", &Settings::allow_direct),
        defaulted("remoteExplained", &Settings::remote_explained),
        defaulted("remoteNoticeShown", &Settings::remote_notice_shown),
        defaulted("allowRdp", &Settings::allow_rdp),
        defaulted("firstQrShown", &Settings::first_qr_shown),
        defaulted("allowFiles", &Settings::allow_files),
        defaulted("allowBrowse", &Settings::allow_browse),
        defaulted("browseFolders", &Settings::browse_folders),
        null_when_absent("fileAccess", &Settings::file_access),
        defaulted("trustedNetworks", &Settings::trusted_networks),
        defaulted("declinedNetworks", &Settings::declined_networks),
    };
  }

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the bytes of "settings.json": an object (known keys once each, unknown keys skipped,
// missing keys at their defaults) or an array of up to sixteen values in key order. The error
// text names the first rule broken.
Result<Settings, std::string> read(std::string_view text);

// The bytes of "settings.json": all sixteen keys in order, pretty, no newline at the end.
std::string write(const Settings& s);

}  // namespace quillmere::settings

template <>
struct quillmere::record::ValueNames<quillmere::settings::FileAccess> {
  static constexpr std::array<std::string_view, 4> names{"off", "read", "write", "both"};
};
