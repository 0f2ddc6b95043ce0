#include "platform/notify.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

extern char** environ;

namespace quillmere::notify {
namespace {

constexpr const char* kNotifier = "notify-send";

// Time from `since` to `now` in whole seconds; a `now` before `since` counts as none.
std::chrono::seconds elapsed(Clock::time_point since, Clock::time_point now) {
  if (now < since) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

// notify-send reads C escapes in the body, and notification servers read it as markup: the
// body is passed so that both give back the text as it was.
std::string literal_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Starts the notifier for this notification: its process id, none when it cannot start. A quiet
// notifier's complaints go nowhere.
std::optional<pid_t> start_notifier(std::string_view title, std::string_view text, bool quiet) {
  std::string program = kNotifier;
  std::string app_name = "--app-name=Quillmere PC";
  std::string end_of_options = "--";
  std::string owned_title(title);
  std::string owned_text = literal_body(text);
  char* argv[] = {program.data(), app_name.data(), end_of_options.data(), owned_title.data(),
                  owned_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, kNotifier, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

}  // namespace

bool tray_toast(reaper::Reaper& children, std::string_view title, std::string_view text) {
  const auto pid = start_notifier(title, text, false);
  if (!pid) return false;
  children.adopt(*pid);  // the notifier ends by itself
  return true;
}

bool toast_and_wait(std::string_view title, std::string_view text) {
  const auto pid = start_notifier(title, text, true);
  if (!pid) return false;
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RemoteNotices::should_show(std::string_view key, Clock::time_point now) {
  if (last_ && last_->first == key && elapsed(last_->second, now) < kRepeatWindow) return false;
  last_.emplace(std::string(key), now);
  return true;
}

bool SeatTakenNotices::should_show(Clock::time_point now) {
  if (last_ && elapsed(*last_, now) < kRepeatWindow) return false;
  last_ = now;
  return true;
}

}  // namespace quillmere::notify
