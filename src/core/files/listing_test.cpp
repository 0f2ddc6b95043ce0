#include "core/files/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/message.hpp"

namespace quillmere::listing {
namespace {

using message::DirEntry;
using message::FileEntry;

constexpr std::uint64_t kTime13 = 1'700'000'000'000;  // 13 digits

std::vector<std::string> names(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

TEST(Fit, CostsAreTheEncodedRowsPlusOne) {
  // The worked example: a 200-letter folder row costs 237, a small file row 54.
  const DirEntry dir{std::string(200, 'd'), kTime13};
  const FileEntry file{"fffff", 1234, kTime13};
  ASSERT_EQ(message::encode_entry(dir).size() + 1, 237u);
  ASSERT_EQ(message::encode_entry(file).size() + 1, 54u);
  std::vector<DirEntry> dirs(250, dir);
  std::vector<FileEntry> files(10, file);
  fit(dirs, files);
  EXPECT_EQ(dirs.size(), 207u);  // total 4 + 207 * 237 = 49,063
  EXPECT_EQ(files.size(), 1u);   // 49,117; a second would pass 49,152
}

TEST(Fit, AFolderThatDoesNotFitLeavesRoomForShorterFiles) {
  std::vector<DirEntry> dirs{{std::string(100, 'a'), 1}, {std::string(60'000, 'b'), 1}, {"c", 1}};
  std::vector<FileEntry> files{{"f", 1, 1}};
  fit(dirs, files);
  EXPECT_EQ(names(dirs), std::vector<std::string>{std::string(100, 'a')});  // stops at the big one
  EXPECT_EQ(names(files), std::vector<std::string>{"f"});
}

TEST(Fit, FiveHundredRowsInAll) {
  std::vector<DirEntry> dirs(300, DirEntry{"d", 1});
  std::vector<FileEntry> files(300, FileEntry{"f", 1, 1});
  fit(dirs, files);
  EXPECT_EQ(dirs.size(), 300u);
  EXPECT_EQ(files.size(), 200u);
  std::vector<DirEntry> none;
  std::vector<FileEntry> many(600, FileEntry{"f", 1, 1});
  fit(none, many);
  EXPECT_EQ(many.size(), 500u);
}

TEST(Fit, EscapedNamesCostWhatTheyTakeOnTheWire) {
  // A control character takes six bytes escaped: the measure must be the writer's.
  const FileEntry escaped{std::string(1000, '\x01'), 1, 1};
  EXPECT_EQ(message::encode_entry(escaped).size(), message::encode_entry(FileEntry{"", 1, 1}).size() + 6000);
  std::vector<DirEntry> none;
  std::vector<FileEntry> files(9, escaped);
  fit(none, files);
  EXPECT_EQ(files.size(), 8u);  // 4 + 8 * 6,029 = 48,236; a ninth would pass the limit
}

TEST(SortDirs, LowerCaseFirstThenRawBytes) {
  std::vector<DirEntry> dirs{{"b", 0}, {"A", 0}, {"a", 0}, {"\u00c9t\u00e9", 0}, {"ab", 0}};
  sort_dirs(dirs);
  EXPECT_EQ(names(dirs), (std::vector<std::string>{"A", "a", "ab", "b", "\u00c9t\u00e9"}));
  // Full case mapping with the final-sigma rule: "ΑΣ" lower-cases to "ας", equal to the other
  // name, so raw bytes decide (capitals first). A mapping without that rule would give "ασ",
  // which sorts after "ας".
  std::vector<DirEntry> greek{{"\u03b1\u03c2", 0}, {"\u0391\u03a3", 0}};
  sort_dirs(greek);
  EXPECT_EQ(names(greek), (std::vector<std::string>{"\u0391\u03a3", "\u03b1\u03c2"}));
}

TEST(SortFiles, NewestFirstThenByNameAndUnknownTimesLast) {
  std::vector<FileEntry> files{{"old", 1, 10}, {"unknown", 1, 0}, {"b", 1, 20}, {"B", 1, 20}, {"a", 1, 20}};
  sort_files(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"B", "a", "b", "old", "unknown"}));
}

}  // namespace
}  // namespace quillmere::listing
