#pragma once
// Opens web addresses (and other targets) with the desktop's default handler.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/reaper.hpp"

namespace quillmere::launcher {

// The desktop's opener, looked up on PATH.
inline constexpr std::string_view kOpener = "xdg-open";

// Hears, on the reaper's thread, why an opener that started did not open its target.
using Failed = std::function<void(std::string reason)>;

// Starts `program` with `target` as its only argument (never through a shell), without waiting
// for it; `children` reaps it when it ends, and `failed` hears of an end with a failure status
// or by a signal. Fails with a short text when it cannot be started.
Status<std::string> open(reaper::Reaper& children, std::string_view target, std::string_view program = kOpener,
                         Failed failed = {});

// Whether `program` can be started: an executable file at that path, or, for a bare name, one
// on PATH.
bool available(std::string_view program = kOpener);

}  // namespace quillmere::launcher
