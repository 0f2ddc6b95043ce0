#pragma once
// Module loggers: one named logger per module ("quillmere_core::identity"), all writing to the
// sinks of the process's default logger, so the desktop application sets the sinks once.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quillmere::log {

// The logger of one module, made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace quillmere::log
