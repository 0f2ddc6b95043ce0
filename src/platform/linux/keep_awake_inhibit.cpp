#include "platform/keep_awake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillmere::keep_awake {

namespace {

// An inhibitor that cannot take its lock (no systemd, no system bus) ends at once: a start
// counts as failed when the child ends within this time.
constexpr auto kStartCheck = std::chrono::milliseconds(200);
constexpr auto kStartPoll = std::chrono::milliseconds(10);

}  // namespace

std::vector<std::string> inhibitor_args(pid_t watched) {
  return {"--what=idle", "--who=Quillmere PC", "--why=집 밖에서 접속할 수 있는 동안", "--mode=block",
          "tail", "--pid=" + std::to_string(watched), "-f", "/dev/null"};
}

KeepAwake::KeepAwake(std::string program) : program_(std::move(program)) {}

KeepAwake::~KeepAwake() {
  std::lock_guard lock(mutex_);
  stop_child();
}

std::optional<pid_t> KeepAwake::child() {
  std::lock_guard lock(mutex_);
  return child_;
}

void KeepAwake::stop_child() {
  const std::optional<pid_t> child = std::exchange(child_, std::nullopt);
  if (!child) return;
  (void)kill(*child, SIGTERM);
  int status = 0;
  while (waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
}

Status<std::string> KeepAwake::set(bool on) {
  std::lock_guard lock(mutex_);
  stop_child();
  if (!on) return Unit{};
  std::vector<std::string> args = inhibitor_args(getpid());
  args.insert(args.begin(), program_);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Err(program_ + ": " + std::strerror(error));
  const auto until = std::chrono::steady_clock::now() + kStartCheck;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return Err(program_ + " ended at once (status " + std::to_string(code) +
                 "): no sleep inhibitor on this system (it needs systemd and a system bus)");
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  child_ = pid;
  return Unit{};
}

}  // namespace quillmere::keep_awake
