#pragma once
// Keeps the computer from idle sleep while wanted: one inhibitor child process while on, none
// after. The child watches this process and ends with it, so the inhibitor never outlives the
// application, even after a crash.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmere::keep_awake {

// The system's inhibitor, looked up on PATH; it needs systemd and a system bus.
inline constexpr std::string_view kInhibitor = "systemd-inhibit";

// The inhibitor's arguments: an idle-sleep block held while a command runs that ends as soon
// as the process `watched` ends.
std::vector<std::string> inhibitor_args(pid_t watched);

class KeepAwake {
 public:
  explicit KeepAwake(std::string program = std::string(kInhibitor));
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Ends the running inhibitor, if any (reaped), then starts a new one when `on`. Fails with a
  // short text when the inhibitor cannot start or ends at once (no inhibitor on this system);
  // the state is then off.
  Status<std::string> set(bool on);
  // The running inhibitor's process id.
  std::optional<pid_t> child();

 private:
  void stop_child();

  std::string program_;
  std::mutex mutex_;
  std::optional<pid_t> child_;
};

}  // namespace quillmere::keep_awake
