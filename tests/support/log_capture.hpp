#pragma once
// Captures what one logger writes while the object lives: the latest lines, as the logger
// formats them. The logger's other sinks go on as before.

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::test {

class LogCapture {
 public:
  // Keeps the latest `kept_lines` lines of `logger`.
  LogCapture(std::shared_ptr<spdlog::logger> logger, std::size_t kept_lines);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines kept, oldest first.
  std::vector<std::string> lines() const;
  // The latest line kept, or an empty text.
  std::string last() const;
  // The lines kept, oldest first, forgetting them.
  std::vector<std::string> take();

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::size_t kept_lines_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quillmere::test
