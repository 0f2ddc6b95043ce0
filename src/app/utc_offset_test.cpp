/*
 * Checks the parser on a table of texts, then the whole path through real child processes: the
 * system's date program, a missing program and a script that prints something else.
 */
#include "app/utc_offset.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace quillmere::utc_offset {
namespace {

TEST(UtcOffset, ParsesTheSignedHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> secs;
  };
  const std::vector<Case> cases = {
      {"+0900\n", 32400}, {"-0330", -12600}, {"  +0000 \t", 0}, {"+9999", 99 * 3600 + 99 * 60},
      {"+900", std::nullopt}, {"UTC", std::nullopt}, {"0900", std::nullopt}, {"+09:00", std::nullopt},
      {"+0900 x", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_utc_offset(c.text), c.secs) << '"' << c.text << '"';
}

// The child inherits TZ through the environment, so setting it here changes what the date program
// prints: Seoul is nine hours ahead, 9 * 3600 = 32400.
TEST(UtcOffset, TheDateProgramSaysItOrZero) {
  ::setenv("TZ", "Asia/Seoul", 1);
  EXPECT_EQ(utc_offset_secs(), 32400);
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(utc_offset_secs(), 0);
  ::unsetenv("TZ");
  EXPECT_EQ(utc_offset_secs("/nonexistent/date"), 0);

  // A program that prints something else counts as no offset.
  const auto script = std::filesystem::temp_directory_path() / "quillmere-odd-date";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(script) << "#!/bin/sh\necho later\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(utc_offset_secs(script.string()), 0);
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace quillmere::utc_offset
