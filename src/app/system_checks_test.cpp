#include "app/system_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  workers::Workers workers;
  const auto probe = FolderProbe::start(workers, gate, user_event::Proxy(inbox));
  probe.send({missing});
  ASSERT_TRUE(checked->reaches(1)) << "the first list was never tried";
  EXPECT_FALSE(gate->allows(missing));
  // A list sent later, once the probe has gone back to waiting (a folder the user adds).
  probe.send({readable});
  ASSERT_TRUE(checked->reaches(2)) << "a later list was never tried";
  EXPECT_TRUE(gate->allows(readable));
}

TEST(SystemChecks, TheTickersPostUntilTheWorkersCloseAndTheProbeEndsWithThem) {
  std::atomic<int> ticks{0};
  auto inbox = std::make_shared<user_event::Inbox>([&ticks](UserEvent event) {
    if (std::holds_alternative<UserEvent::Tick>(event.kind)) ++ticks;
  });
  workers::Workers workers;
  start_tickers(workers, user_event::Proxy(inbox), user_event::Proxy(inbox), std::chrono::hours(1),
                std::chrono::milliseconds(1));
  const auto probe = FolderProbe::start(workers, std::make_shared<browse::FolderGate>(), user_event::Proxy(inbox));
  for (int i = 0; i < 5000 && ticks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks, 3);
  // The report ticker waits an hour and the probe's sender is alive: closing ends both anyway.
  auto closed = std::async(std::launch::async, [&] { workers.close(); });
  EXPECT_EQ(closed.wait_for(kWait), std::future_status::ready) << "a ticker or the probe kept waiting";
}

TEST(FolderProbe, TriesTheDefaultRootsThenTheUsersFoldersWhileFilesAreOn) {
  const std::vector<files::Root> defaults = {{"desktop", "/home/u/Desktop"}, {"documents", "/home/u/Documents"}};
  settings::Settings s;
  s.browse_folders = {"/data/photos", "/mnt/photos"};

  s.allow_files = true;  // no mode chosen: read
  const auto tried = folders_to_try(s, defaults);
  ASSERT_EQ(tried.size(), 4u);
  EXPECT_EQ(tried[0], fs::path("/home/u/Desktop"));
  EXPECT_EQ(tried[1], fs::path("/home/u/Documents"));
  EXPECT_EQ(tried[2], fs::path("/data/photos"));
  EXPECT_EQ(tried[3], fs::path("/mnt/photos")) << "a repeated name is still tried";

  s.allow_files = false;
  EXPECT_TRUE(folders_to_try(s, defaults).empty());
  s.file_access = settings::FileAccess::Write;
  EXPECT_EQ(folders_to_try(s, defaults).size(), 4u) << "the chosen mode wins over the old switch";
  s.file_access = settings::FileAccess::Off;
  EXPECT_TRUE(folders_to_try(s, defaults).empty());
}

}  // namespace
}  // namespace quillmere::system_checks
