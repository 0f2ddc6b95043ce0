#include "core/log.hpp"

namespace quillmere::log {

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto made = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  made->set_level(spdlog::default_logger()->level());
  // Another thread may have made it in the meantime; the registry keeps the first.
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(target)) return existing;
  }
  return made;
}

}  // namespace quillmere::log
