#pragma once
// What the application tells the user when it cannot start or cannot show itself: the alert of
// a settings folder that cannot be opened (a keyring that cannot be used is named in plain
// words, with what unlocks it), and the notices of a desktop it cannot serve and of a panel
// without a tray. A failed start exits with kFailedStart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/identity.hpp"

namespace quillmere::start_failure {

inline constexpr int kFailedStart = 1;

inline constexpr std::string_view kFolderHeading = "설정 폴더를 열 수 없어 시작하지 못했습니다.";

// Notification texts.
inline constexpr std::string_view kWaylandNotice =
    "Wayland 세션에서는 시작할 수 없습니다. X11(Xorg) 세션으로 로그인해 주세요.";
inline constexpr std::string_view kNoDisplayNotice =
    "X 디스플레이가 없어 시작하지 못했습니다. X11 데스크탑 세션에서 실행해 주세요.";
inline constexpr std::string_view kDisplayRefusedNotice =
    "X 디스플레이에 연결할 수 없어 시작하지 못했습니다. X11 데스크탑 세션에서 실행해 주세요.";
inline constexpr std::string_view kNoTrayNotice =
    "패널에 트레이가 없어 아이콘을 보일 수 없습니다. 폰 연결은 받고 있으며, 트레이가 생기면 아이콘이 나타납니다.";

// What a keyring that cannot be used means to the user and what unlocks it; none for other errors.
std::optional<std::string> keyring_help(const identity::Error& error);

// The settings-folder alert: its heading, the folder, then why (the keyring's help, else the
// error's own text).
std::string folder_alert_text(const std::filesystem::path& folder, const identity::Error& error);

}  // namespace quillmere::start_failure
