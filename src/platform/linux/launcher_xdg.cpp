#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/launcher.hpp"

extern char** environ;

namespace quillmere::launcher {

Status<std::string> open(std::string_view target, std::string_view program) {
  std::string program_arg(program);
  std::string target_arg(target);
  char* argv[] = {program_arg.data(), target_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program_arg.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Err(program_arg + ": " + std::strerror(error));
  // The opener may run for as long as the browser does: a thread of its own waits for it, so it
  // never stays behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Unit{};
}

}  // namespace quillmere::launcher
