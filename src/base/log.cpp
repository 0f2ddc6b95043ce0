#include "base/log.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>

namespace quillmere::log {

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  // Beside an asynchronous default logger (the desktop application's), the module logger goes
  // through the same queue.
  std::shared_ptr<spdlog::logger> made;
  if (std::dynamic_pointer_cast<spdlog::async_logger>(spdlog::default_logger()) && spdlog::thread_pool()) {
    made = std::make_shared<spdlog::async_logger>(target, sinks.begin(), sinks.end(), spdlog::thread_pool(),
                                                  spdlog::async_overflow_policy::overrun_oldest);
  } else {
    made = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  }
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
