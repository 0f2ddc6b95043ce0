#pragma once
// Captures what one logger writes while the object lives: the latest lines, formatted as
// "[time] [logger] [level] message". The logger's other sinks go on as before.

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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
  // The messages of the lines kept, oldest first: without the time, logger and level before
  // them and the line end after.
  std::vector<std::string> messages() const;
  // How many of the lines kept contain `text`.
  std::size_t count(std::string_view text) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::size_t kept_lines_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quillmere::test
