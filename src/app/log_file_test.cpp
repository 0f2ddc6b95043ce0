/*
 * Exercises the log's naming, pruning and sink against real files in a temporary folder. The sink
 * is driven through a plain spdlog logger rather than install, so the process's default logger
 * stays untouched and each line is written before the call returns.
 */
#include "app/log_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace quillmere::log_file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogFile, TheNameCarriesTheUtcDate) {
  // 2026-12-31T23:30:00Z is already the next day east of UTC; the name stays on UTC's.
  const auto late = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 30min;
  EXPECT_EQ(file_name(late), "quillmere-pc.2026-12-31.log");
  // One hour past 23:30 crosses midnight UTC, so day, month and year all change.
  EXPECT_EQ(file_name(late + 1h), "quillmere-pc.2027-01-01.log");
}

TEST(LogFile, PruningKeepsTheSixNewestLogsAndNothingElseIsTouched) {
  test::TempDir dir("logs");
  for (int day = 1; day <= 9; ++day) {
    std::ofstream(dir.path() / ("quillmere-pc.2026-01-0" + std::to_string(day) + ".log")) << day;
    std::this_thread::sleep_for(5ms);  // distinct creation times
  }
  std::ofstream(dir.path() / "notes.txt") << "x";
  std::ofstream(dir.path() / "quillmere-pc.log") << "x";  // no date: not one of ours
  // Nine logs match, so the three oldest, days 1 to 3, are deleted; the two other files are
  // neither counted nor removed.
  prune(dir.path());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "quillmere-pc.log", "quillmere-pc.2026-01-04.log",
                                         "quillmere-pc.2026-01-05.log", "quillmere-pc.2026-01-06.log",
                                         "quillmere-pc.2026-01-07.log", "quillmere-pc.2026-01-08.log",
                                         "quillmere-pc.2026-01-09.log"}));
}

TEST(LogFile, TheSinkMakesItsFolderAndWritesEachLine) {
  test::TempDir dir("logs");
  // Neither level is created here, so the sink's first open fails and it has to make both folders
  // before trying again.
  const fs::path folder = dir.path() / "settings" / "logs";
  auto sink = DailySink::open(folder);
  ASSERT_TRUE(sink);
  spdlog::logger logger("quillmere_pc::test", sink);
  logger.info("첫 줄");
  logger.warn("둘째 줄");
  // No flush is needed before reading, because sink_it_ flushes after each line.
  const std::string text = read(folder / file_name(std::chrono::system_clock::now()));
  const auto first = text.find("첫 줄");
  ASSERT_NE(first, std::string::npos);
  // Searching from the first line's position also proves the order of the two.
  EXPECT_NE(text.find("둘째 줄", first), std::string::npos);
  EXPECT_NE(text.find("quillmere_pc::test"), std::string::npos);

  // A file where the folder should be: no log.
  std::ofstream(dir.path() / "blocked") << "x";
  // create_directories cannot go through a regular file, so the second open fails too and the
  // result is null.
  EXPECT_FALSE(DailySink::open(dir.path() / "blocked" / "logs"));
}

}  // namespace
}  // namespace quillmere::log_file
