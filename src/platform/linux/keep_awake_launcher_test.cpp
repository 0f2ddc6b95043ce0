// The keep-awake inhibitor and the launcher, with stand-in programs in place of the system's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/keep_awake.hpp"
#include "platform/launcher.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// This process's children that ended and were never reaped.
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state == 'Z') ++count;
  }
  return count;
}

struct StandIns : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("qm-stand-ins-" + std::to_string(getpid()));
  fs::path log = dir / "log";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // A script that writes its arguments to the log, then runs `body`.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string logged() {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Drops the inhibitor's options and runs its command, as systemd-inhibit does.
constexpr const char* kInhibitorBody = "while [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"";

TEST_F(StandIns, KeepAwakeHoldsOneInhibitorWhileOnAndNoneAfter) {
  keep_awake::KeepAwake awake(script("inhibit", kInhibitorBody));
  ASSERT_TRUE(awake.set(true).ok());
  const pid_t first = *awake.child();
  ASSERT_TRUE(awake.set(true).ok());
  const pid_t second = *awake.child();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));  // ended and reaped
  EXPECT_TRUE(alive(second));
  ASSERT_TRUE(awake.set(false).ok());
  EXPECT_EQ(awake.child(), std::nullopt);
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(awake.set(false).ok());
  EXPECT_THAT(logged(), HasSubstr("--what=idle --who=Quillmere PC"));
  EXPECT_THAT(logged(), HasSubstr("tail --pid=" + std::to_string(getpid()) + " -f /dev/null"));
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(StandIns, KeepAwakeSaysSoWhenTheSystemHasNoInhibitor) {
  keep_awake::KeepAwake refused(script("inhibit", "exit 1"));
  const auto got = refused.set(true);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), HasSubstr("no sleep inhibitor on this system"));
  EXPECT_EQ(refused.child(), std::nullopt);

  keep_awake::KeepAwake missing((dir / "absent").string());
  const auto none = missing.set(true);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error(), HasSubstr("No such file"));
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(StandIns, TheInhibitorCommandEndsWithTheProcessItWatches) {
  pid_t watched = fork();
  if (watched == 0) {
    pause();
    _exit(0);
  }
  const std::vector<std::string> args = keep_awake::inhibitor_args(watched);
  std::vector<std::string> command(std::find(args.begin(), args.end(), "tail"), args.end());
  pid_t tail = fork();
  if (tail == 0) {
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(alive(tail));
  kill(watched, SIGKILL);
  waitpid(watched, nullptr, 0);
  int status = 0;
  EXPECT_EQ(waitpid(tail, &status, 0), tail);  // tail notices within about a second
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(StandIns, LauncherPassesTheAddressAsOneArgumentAndReapsTheChild) {
  const std::string opener = script("opener", "exit 0");
  reaper::Reaper children;
  ASSERT_TRUE(launcher::open(children, "https://www.netflix.com/; touch pwned", opener).ok());
  for (int i = 0; i < 200 && (logged().empty() || zombie_children() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged(), "https://www.netflix.com/; touch pwned\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_TRUE(launcher::available(opener));
  EXPECT_TRUE(launcher::available("sh"));
  EXPECT_FALSE(launcher::available((dir / "absent").string()));
  EXPECT_FALSE(launcher::available("quillmere-no-such-opener"));
  const auto missing = launcher::open(children, "https://www.youtube.com/", (dir / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("absent"));
}

TEST_F(StandIns, LauncherTellsOfAnOpenerThatEndsInFailure) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> told;  // none: it ended well, and nothing is told
  };
  const Case cases[] = {
      {"well", "exit 0", std::nullopt},
      {"status", "exit 3", (dir / "status").string() + ": ended with status 3"},
      {"signal", "kill -KILL $$", (dir / "signal").string() + ": ended by signal 9"},
  };
  reaper::Reaper children;
  for (const auto& c : cases) {
    // The promise goes with the child once it is reaped: told or not, the future is ready then.
    auto told = std::make_shared<std::promise<std::string>>();
    auto reason = told->get_future();
    ASSERT_TRUE(launcher::open(children, "/home/me/사진", script(c.name, c.body),
                               [told = std::move(told)](std::string why) { told->set_value(why); })
                    .ok());
    ASSERT_EQ(reason.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name << " was never reaped";
    std::optional<std::string> got;
    try {
      got = reason.get();
    } catch (const std::future_error&) {
    }
    EXPECT_EQ(got, c.told) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
