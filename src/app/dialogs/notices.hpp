#pragma once
// The application's notification call: a desktop notification titled "Quillmere PC", or the
// same text in an information window when the notifier cannot start.

#include <string_view>

#include "app/dialogs/alerts.hpp"
#include "platform/reaper.hpp"

namespace quillmere::notices {

void toast_or_window(const alerts::Alerts& alerts, reaper::Reaper& children, std::string_view text);

}  // namespace quillmere::notices
