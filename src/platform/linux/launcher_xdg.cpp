/*
 * Starts a program with one target as its argument and hands the child to the reaper, so the
 * caller never waits for it. A program that cannot be started is reported at once through the
 * returned status, while one that starts and then ends badly is reported later through the
 * `failed` callback. A separate check looks for an executable by path or along PATH without
 * starting anything.
 */
#include <spawn.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/launcher.hpp"

extern char** environ;

namespace quillmere::launcher {

namespace {

// Why a child with this wait status failed; none when it ended well.
std::optional<std::string> failure(const std::string& program, int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  if (WIFSIGNALED(wait_status)) return program + ": ended by signal " + std::to_string(WTERMSIG(wait_status));
  return program + ": ended with status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

Status<std::string> open(reaper::Reaper& children, std::string_view target, std::string_view program, Failed failed) {
  std::string program_arg(program);
  std::string target_arg(target);
  char* argv[] = {program_arg.data(), target_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file instead of sharing this process's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program_arg.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error != 0) return Err(program_arg + ": " + std::strerror(error));
  // The opener may run for as long as the browser does.
  reaper::Reaper::Ended ended;
  if (failed) {
    // The callback outlives this call, so it owns its copy of the program name.
    ended = [program_arg, failed = std::move(failed)](int wait_status) {
      if (auto why = failure(program_arg, wait_status)) failed(std::move(*why));
    };
  }
  children.adopt(pid, std::move(ended));
  return Unit{};
}

bool available(std::string_view program) {
  const std::string name(program);
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory: with "/usr/bin::/bin" the second candidate
    // is "./" plus the name.
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace quillmere::launcher
