#pragma once
// The application's notification call: a desktop notification titled "Quillmere PC", or the
// same text in an information window when the notifier cannot start.

#include <string_view>

namespace quillmere::notices {

void toast_or_window(std::string_view text);

}  // namespace quillmere::notices
