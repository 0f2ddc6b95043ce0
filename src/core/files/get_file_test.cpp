/*
 * Checks GetFile on real files in a temporary folder and Pace with made-up time points, so that no
 * Pace test waits for a clock. The Download fixture writes the content, opens it the way a caller
 * would, and read_all() drains it while recording chunk sizes, bytes and digest. Expected digests
 * are computed from the content in memory, independently of the chunked hashing.
 */
#include "core/files/get_file.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "proto/pairing.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::get_file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string digest_of(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto hash = pairing::sha256(std::span<const std::uint8_t>(data, bytes.size()));
  return pairing::b64(hash);
}

// Seeded with the length, so the same size gives the same bytes on each run and a failure can be
// repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class Download : public ::testing::Test {
 protected:
  // Each call writes to the same name `f` and replaces `dir`. A GetFile opened earlier goes on
  // working, since it reads through its own descriptor.
  GetFile open(const std::string& content) {
    test::write_text(tmp.path() / "f", content);
    dir = files::open_dir(tmp.path());
    const auto entry = files::exact_entry(dir.get(), "f");
    EXPECT_TRUE(entry);
    auto file = GetFile::open(dir.get(), *entry);
    EXPECT_TRUE(file);
    return std::move(*file);
  }
  // Reads to the end: the chunk sizes, the bytes, and the end's digest.
  struct Read {
    std::vector<std::size_t> sizes;
    std::string bytes;
    std::string digest;
  };
  static Read read_all(GetFile& file) {
    Read out;
    for (;;) {
      Step step = file.read_chunk();
      if (auto* chunk = std::get_if<Chunk>(&step)) {
        // pos() has already moved past the chunk, so the chunk's start is pos() less its length.
        EXPECT_EQ(chunk->offset, file.pos() - chunk->bytes.size());
        out.sizes.push_back(chunk->bytes.size());
        out.bytes.append(chunk->bytes.begin(), chunk->bytes.end());
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<End>(step));
      out.digest = file.digest().value_or("");
      return out;
    }
  }

  test::TempDir tmp{"get"};
  files::Fd dir;
};

TEST_F(Download, ChunksOfAtMost64KiBAndTheWholeFilesDigest) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The sizes sit on the edges: an empty file gives End with no chunk before it, 65,536 bytes fill
  // exactly one chunk, and one byte more needs a second chunk of 1.
  const Case cases[] = {{0, {}}, {1, {1}}, {65'536, {65'536}}, {65'537, {65'536, 1}}};
  for (const auto& c : cases) {
    const std::string content = random_bytes(c.size);
    GetFile file = open(content);
    EXPECT_EQ(file.size(), c.size);
    const Read got = read_all(file);
    EXPECT_EQ(got.sizes, c.chunks) << c.size;
    EXPECT_EQ(got.bytes, content);
    EXPECT_EQ(got.digest, digest_of(content));
    // 32 hash bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(got.digest.size(), 43u);
    EXPECT_TRUE(std::holds_alternative<End>(file.read_chunk()));  // stays at the end
  }
}

TEST_F(Download, AResumedDownloadEndsWithTheFullDigest) {
  const std::string content = random_bytes(2 * kSkipBlockBytes + 12'345);
  // The offsets lie around the chunk limit and the skip block. kSkipBlockBytes + 7 needs a second
  // pass of 7 bytes through the same buffer; content.size() leaves nothing to read, so skip_to()
  // itself sets the digest and read_all() meets End at once.
  for (const std::uint64_t offset : {std::uint64_t{1}, std::uint64_t{65'535}, std::uint64_t{65'536},
                                     std::uint64_t{kSkipBlockBytes}, std::uint64_t{kSkipBlockBytes + 7},
                                     std::uint64_t{content.size() - 1}, std::uint64_t{content.size()}}) {
    GetFile file = open(content);
    ASSERT_TRUE(file.skip_to(offset).ok()) << offset;
    EXPECT_EQ(file.pos(), offset);
    const Read got = read_all(file);
    EXPECT_EQ(got.bytes, content.substr(offset)) << offset;
    EXPECT_EQ(got.digest, digest_of(content)) << offset;
  }
}

TEST_F(Download, SkipOnlyBeforeTheFirstChunkAndWithinTheSize) {
  GetFile file = open("0123456789");
  const auto beyond = file.skip_to(11);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text, kCannotSkip);
  // The refused skip read nothing and left pos() at 0, so reading from the start still works.
  ASSERT_TRUE(std::holds_alternative<Chunk>(file.read_chunk()));
  GetFile again = open("0123456789");
  ASSERT_TRUE(again.skip_to(4).ok());
  // 5 lies within the 10 bytes; the refusal comes from pos() being 4 already.
  const auto twice = again.skip_to(5);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text, kCannotSkip);
  EXPECT_FALSE(file.skip_to(1).ok());  // after a chunk
}

TEST_F(Download, ServedAtTheSizeItHadWhenOpened) {
  GetFile grown = open("short");
  test::write_text(tmp.path() / "f", "short and then longer");  // the same file, grown
  const Read got = read_all(grown);
  EXPECT_EQ(got.bytes, "short");
  EXPECT_EQ(got.digest, digest_of("short"));

  GetFile shrunk = open(random_bytes(100'000));
  fs::resize_file(tmp.path() / "f", 10);
  Step first = shrunk.read_chunk();
  ASSERT_TRUE(std::holds_alternative<Chunk>(first));  // the 10 bytes left, a short read
  EXPECT_EQ(std::get<Chunk>(first).bytes.size(), 10u);
  // 10 of 100,000 bytes were delivered, so the file is not at its end for GetFile. The next read
  // finds nothing, which is the error, and the digest stays unset.
  Step next = shrunk.read_chunk();
  ASSERT_TRUE(std::holds_alternative<Error>(next));
  EXPECT_EQ(std::get<Error>(next).text, kShortened);
  EXPECT_FALSE(shrunk.digest());
}

TEST_F(Download, OnThePoolTheSameBytesAndDigest) {
  const std::string content = random_bytes(300'000);
  GetFile file = open(content);
  rt::runtime::Runtime runtime;
  const auto [bytes, digest] = runtime.block_on([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    std::string out;
    const Status<Error> skipped = co_await skip_to_on_pool(file, 1000);
    EXPECT_TRUE(skipped.ok());
    for (;;) {
      Step step = co_await read_chunk_on_pool(file);
      auto* chunk = std::get_if<Chunk>(&step);
      // An Error ends the loop as End does; the digest is then empty and the comparison below
      // fails.
      if (chunk == nullptr) break;
      out.append(chunk->bytes.begin(), chunk->bytes.end());
    }
    co_return std::pair{out, file.digest().value_or("")};
  });
  EXPECT_EQ(bytes, content.substr(1000));
  EXPECT_EQ(digest, digest_of(content));
}

TEST(Pace, TheWindowFollowsTheMeasuredRate) {
  const Clock::time_point t0{};
  Pace pace;
  EXPECT_EQ(pace.window(), kMinWindowBytes);
  EXPECT_TRUE(pace.can_send());
  // 65,536 bytes in flight equal the starting window, and can_send() needs strictly less.
  pace.sent(65'536);
  EXPECT_FALSE(pace.can_send());
  pace.ack(70'000, t0);  // beyond what was sent: ignored
  EXPECT_EQ(pace.acked(), 0u);
  pace.sent(4'000'000);
  pace.ack(1'000'000, t0);  // the first sample
  EXPECT_EQ(pace.rate(), 0);
  pace.ack(1'000'000, t0 + 1s);  // not new: ignored
  pace.ack(1'010'000, t0 + 10ms);  // too soon after the sample: acked, no rate yet
  EXPECT_EQ(pace.acked(), 1'010'000u);
  EXPECT_EQ(pace.rate(), 0);
  pace.ack(2'000'000, t0 + 1s);  // 1,000,000 bytes in 1 s, measured from the kept sample
  EXPECT_DOUBLE_EQ(pace.rate(), 1e6);
  // 0.3 s at 1,000,000 bytes per second.
  EXPECT_EQ(pace.window(), 300'000u);
  pace.ack(2'100'000, t0 + 1100ms);  // 1 MB/s again: the mean stays
  EXPECT_DOUBLE_EQ(pace.rate(), 1e6);
  pace.ack(3'100'000, t0 + 1200ms);  // 10 MB/s: mean 5.5 MB/s, window capped at 1 MiB
  EXPECT_DOUBLE_EQ(pace.rate(), 5.5e6);
  // 0.3 s at 5.5 MB/s would be 1,650,000 bytes, above the cap of 1,048,576.
  EXPECT_EQ(pace.window(), kMaxWindowBytes);
  // 100 bytes in 98.8 s is about 1 byte per second, so the mean falls to about 2,750,000 and 0.3 s
  // of it is 825,000.
  pace.ack(3'100'100, t0 + 100s);  // nearly stalled: the smoothed rate halves
  EXPECT_EQ(pace.window(), 825'000u);
  // Five more near-zero samples halve the rate five times, to about 86,000 bytes per second. 0.3 s
  // of that is some 25,800 bytes, below the floor.
  for (int i = 2; i <= 6; ++i) pace.ack(3'100'000 + 100 * i, t0 + 100s * i);
  EXPECT_EQ(pace.window(), kMinWindowBytes);  // never below 64 KiB
  // Sent and acknowledged both start at the offset, so a resumed prefix does not count as in
  // flight.
  EXPECT_EQ(Pace(500).in_flight(), 0u);
}

}  // namespace
}  // namespace quillmere::get_file
