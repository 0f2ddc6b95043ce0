/*
 * Adds a ring buffer sink of its own to a logger and answers queries from the lines that sink
 * holds. Once the buffer is full, a new line pushes out the oldest, so counts and lists cover only
 * the latest ones. The destructor takes the sink off again, and the shared pointer keeps the
 * logger alive until then.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <utility>

namespace quillmere::test {

namespace {

// messages() relies on this shape: exactly three bracketed fields, each followed by a space,
// before the text.
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> new_sink(std::size_t kept_lines) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kept_lines);
  sink->set_pattern(kPattern);
  return sink;
}

}  // namespace

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger, std::size_t kept_lines)
    : logger_(std::move(logger)), kept_lines_(kept_lines), sink_(new_sink(kept_lines)) {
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
  // The old sink goes first so that the logger never holds two of them and writes a line twice.
  std::erase(sinks, sink_);
  sink_ = new_sink(kept_lines_);
  sinks.push_back(sink_);
  return kept;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    std::size_t at = 0;
    // Skips three "] " marks, so "[time] [net] [info] a] b" gives "a] b"; a line with fewer marks
    // is kept whole.
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find("] ", at);
      if (at != std::string::npos) at += 2;
    }
    std::string message = at == std::string::npos ? line : line.substr(at);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

std::size_t LogCapture::count(std::string_view text) const {
  const auto kept = lines();
  return static_cast<std::size_t>(
      std::count_if(kept.begin(), kept.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace quillmere::test
