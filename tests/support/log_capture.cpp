#include "support/log_capture.hpp"

#include <utility>

namespace quillmere::test {

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger, std::size_t kept_lines)
    : logger_(std::move(logger)),
      kept_lines_(kept_lines),
      sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kept_lines)) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() { std::erase(logger_->sinks(), sink_); }

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

std::string LogCapture::last() const {
  const auto latest = sink_->last_formatted(1);
  return latest.empty() ? std::string() : latest.back();
}

std::vector<std::string> LogCapture::take() {
  auto kept = lines();
  // A ring buffer cannot be emptied: a fresh sink takes its place.
  auto& sinks = logger_->sinks();
  std::erase(sinks, sink_);
  sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kept_lines_);
  sinks.push_back(sink_);
  return kept;
}

}  // namespace quillmere::test
