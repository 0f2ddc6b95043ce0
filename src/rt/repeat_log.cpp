#include "rt/repeat_log.hpp"

namespace quillmere::rt::repeat_log {

std::optional<std::uint32_t> RepeatLog::failed(Clock::time_point now, std::string_view key) {
  if (!key_ || *key_ != key) {
    key_ = std::string(key);
    logged_at_ = now;
    left_out_ = 0;
    return 0;
  }
  if (now - logged_at_ < quiet_for_) {
    ++left_out_;
    return std::nullopt;
  }
  logged_at_ = now;
  const std::uint32_t left_out = left_out_;
  left_out_ = 0;
  return left_out;
}

bool RepeatLog::cleared() {
  const bool was_logged = key_.has_value();
  key_.reset();
  left_out_ = 0;
  return was_logged;
}

std::string left_out_tail(std::uint32_t left_out) {
  if (left_out == 0) return {};
  return " (그동안 " + std::to_string(left_out) + "번 더)";
}

}  // namespace quillmere::rt::repeat_log
