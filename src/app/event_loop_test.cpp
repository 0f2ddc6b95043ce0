/*
 * Checks that folders_to_try turns the saved settings and the default roots into one ordered list
 * of paths, and into an empty list while file access is off.
 */
#include "app/event_loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace quillmere::event_loop {
namespace {

namespace fs = std::filesystem;

TEST(EventLoop, TheProbeTriesTheDefaultRootsThenTheUsersFoldersWhileFilesAreOn) {
  const std::vector<files::Root> defaults = {{"desktop", "/home/u/Desktop"}, {"documents", "/home/u/Documents"}};
  settings::Settings s;
  // Both paths end in "photos", so dropping repeated names would leave three entries instead of
  // four.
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
  // allow_files is still false here, so the four entries can come only from the chosen mode.
  s.file_access = settings::FileAccess::Write;
  EXPECT_EQ(folders_to_try(s, defaults).size(), 4u) << "the chosen mode wins over the old switch";
  s.file_access = settings::FileAccess::Off;
  EXPECT_TRUE(folders_to_try(s, defaults).empty());
}

}  // namespace
}  // namespace quillmere::event_loop
