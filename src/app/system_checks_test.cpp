#include "app/system_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quillmere::system_checks {
namespace {

namespace fs = std::filesystem;
using user_event::UserEvent;

constexpr std::chrono::seconds kWait{5};

// Counts the FolderChecked events the probe posts.
struct Checked {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;

  void add(const UserEvent& event) {
    if (!std::holds_alternative<UserEvent::FolderChecked>(event.kind)) return;
    std::lock_guard hold(lock);
    ++count;
    changed.notify_all();
  }
  bool reaches(int wanted) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, kWait, [&] { return count >= wanted; });
  }
};

TEST(FolderProbe, TriesEveryListSentWhileItsSenderLives) {
  auto checked = std::make_shared<Checked>();
  auto inbox = std::make_shared<user_event::Inbox>([checked](UserEvent event) { checked->add(event); });
  auto gate = std::make_shared<browse::FolderGate>();
  const fs::path readable = fs::temp_directory_path();
  const fs::path missing = readable / "quillmere-no-such-folder";
  const auto probe = FolderProbe::start(gate, user_event::Proxy(inbox));
  probe.send({missing});
  ASSERT_TRUE(checked->reaches(1)) << "the first list was never tried";
  EXPECT_FALSE(gate->allows(missing));
  // A list sent later, once the probe has gone back to waiting (a folder the user adds).
  probe.send({readable});
  ASSERT_TRUE(checked->reaches(2)) << "a later list was never tried";
  EXPECT_TRUE(gate->allows(readable));
}

}  // namespace
}  // namespace quillmere::system_checks
