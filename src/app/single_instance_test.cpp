/*
 * Checks where the lock file is placed and how long the lock lasts. RuntimeDir points
 * XDG_RUNTIME_DIR at a temporary folder so that a running application's lock is not touched, and a
 * forked child plays the second process.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quillmere::single_instance {
namespace {

namespace fs = std::filesystem;

// Sets XDG_RUNTIME_DIR for one test.
class RuntimeDir {
 public:
  // Null removes the variable, while "" sets it to an empty value; the path test needs both.
  explicit RuntimeDir(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) ::setenv("XDG_RUNTIME_DIR", value, 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Restores the earlier value, or removes the variable if there was none, so later tests see the
  // environment unchanged.
  ~RuntimeDir() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// Whether another process could take the lock now.
bool free_for_another_process(std::string_view name) {
  const pid_t child = ::fork();
  // The child inherits `held`, but flock belongs to the open file description, and acquire opens a
  // new one that conflicts as a separate program's would. _exit ends the child without running the
  // test program's exit handlers.
  if (child == 0) _exit(acquire(name) >= 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SingleInstance, TheLockFileIsPerUser) {
  test::TempDir dir("lock");
  {
    RuntimeDir runtime(dir.path().c_str());
    EXPECT_EQ(lock_file(kName), dir.path() / "Local\\QuillmerePC.lock");
  }
  const std::string uid_name = "Local\\QuillmerePC-" + std::to_string(::getuid()) + ".lock";
  // Unset and empty must both lead to the temporary folder, where the uid in the name keeps users
  // apart.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    RuntimeDir runtime(value);
    EXPECT_EQ(lock_file(kName), fs::temp_directory_path() / uid_name);
  }
}

TEST(SingleInstance, OneHolderAtATimeAndTheLockGoesWithTheDescriptor) {
  test::TempDir dir("lock");
  RuntimeDir runtime(dir.path().c_str());
  const std::string name = "quillmere-test-lock";
  const int held = acquire(name);
  ASSERT_GE(held, 0);
  struct stat st {};
  ASSERT_EQ(::stat(lock_file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(free_for_another_process(name));
  ::close(held);
  EXPECT_TRUE(fs::exists(lock_file(name))) << "the file stays; the lock was the descriptor's";
  EXPECT_TRUE(free_for_another_process(name));
}

TEST(SingleInstance, AFileThatCannotBeOpenedCountsAsHeld) {
  test::TempDir dir("lock");
  {
    // O_CREAT creates the file but not its parent folder, so the open fails.
    RuntimeDir runtime((dir.path() / "missing").c_str());
    EXPECT_EQ(acquire("quillmere-test-lock"), -1);
  }
  // A link in the lock's place is never followed.
  RuntimeDir runtime(dir.path().c_str());
  // The link's target does not exist. Following the link would create it, which the last check
  // rules out.
  fs::create_symlink(dir.path() / "elsewhere", lock_file("quillmere-test-lock"));
  EXPECT_EQ(acquire("quillmere-test-lock"), -1);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace quillmere::single_instance
