/*
 * Stores a key through one keychain object and reads it back through a second on the same path,
 * checking the file's mode in between.
 */
#include "support/file_keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quillmere::test {
namespace {

TEST(FileKeychain, KeepsOneItemPrivateToTheUser) {
  TempDir dir("keychain");
  FileKeychain keychain(dir.path() / "keys");
  // Small values need a leading zero in the hexadecimal text and large ones have the top bit set,
  // so both ends of the byte range are tried.
  const std::vector<std::uint8_t> key{0, 1, 0xfe, 0xff};

  auto missing = keychain.lookup("svc", "acct");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(keychain.store("svc", "acct", key).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process reads the same file.
  FileKeychain again(dir.path() / "keys");
  auto found = again.lookup("svc", "acct");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, key);
  auto other = again.lookup("svc", "other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::nullopt);
}

}  // namespace
}  // namespace quillmere::test
