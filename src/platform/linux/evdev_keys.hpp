#pragma once
// The one table from HID usages to Linux evdev key codes (linux/input-event-codes.h), the
// codes X servers use too: an X key code is the evdev code + 8.

#include <cstdint>
#include <optional>

#include "platform/events.hpp"

namespace quillmere::evdev_keys {

// The evdev code of the key `usage` names; none for a usage the table leaves out.
std::optional<std::uint16_t> code_of(events::Usage usage);

}  // namespace quillmere::evdev_keys
