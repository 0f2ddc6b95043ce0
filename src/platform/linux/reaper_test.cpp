// The reaper with real children: those that end are reaped, whichever thread hands them over,
// each one's end is told with its status, and the reaper's end leaves a child that runs on to
// whoever waits for it, untold.

#include "platform/reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere::reaper {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // a fault fails the test instead of hanging it

pid_t start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Whether another waiter reaped the child: it is no longer this process's child at all. Asked
// without reaping it here (WNOWAIT).
bool reaped_elsewhere(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

bool eventually_reaped(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    if (reaped_elsewhere(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Reaper, ChildrenThatEndAreReapedWhoeverHandsThemOver) {
  Reaper reaper;
  std::vector<pid_t> children;
  children.push_back(start({"true"}));
  reaper.adopt(children.back());
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = start({"sh", "-c", "exit 3"});
      reaper.adopt(pid);
      children.push_back(pid);
    }
  });
  other.join();
  // One that is still running when it is handed over, and ends later.
  const pid_t later = start({"sleep", "0.2"});
  reaper.adopt(later);
  children.push_back(later);
  for (const pid_t pid : children) EXPECT_TRUE(eventually_reaped(pid)) << pid;
}

TEST(Reaper, EachEndIsToldWithItsStatus) {
  struct Case {
    std::vector<std::string> command;
    bool exited;
    int code;  // the exit status, or the signal
  };
  const Case cases[] = {
      {{"true"}, true, 0},
      {{"sh", "-c", "exit 3"}, true, 3},
      {{"sh", "-c", "kill -TERM $$"}, false, SIGTERM},
  };
  Reaper reaper;
  std::vector<std::future<int>> told;
  for (const auto& c : cases) {
    auto status = std::make_shared<std::promise<int>>();
    told.push_back(status->get_future());
    reaper.adopt(start(c.command), [status](int wait_status) { status->set_value(wait_status); });
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(told[i].wait_for(kBound), std::future_status::ready) << cases[i].command.back();
    const int status = told[i].get();
    EXPECT_EQ(WIFEXITED(status), cases[i].exited) << cases[i].command.back();
    EXPECT_EQ(cases[i].exited ? WEXITSTATUS(status) : WTERMSIG(status), cases[i].code) << cases[i].command.back();
  }
}

TEST(Reaper, ItsEndLeavesAChildThatRunsOn) {
  const pid_t runs_on = start({"sleep", "60"});
  auto reaper = std::make_unique<Reaper>();
  bool told = false;
  reaper->adopt(runs_on, [&](int) { told = true; });
  auto ended = std::async(std::launch::async, [&] { reaper.reset(); });
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready) << "the reaper waited for a running child";
  ASSERT_EQ(kill(runs_on, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(runs_on, &status, 0), runs_on) << "the child was taken away";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(told) << "the end of a child reaped elsewhere was told";
}

}  // namespace
}  // namespace quillmere::reaper
