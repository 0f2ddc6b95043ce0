#pragma once
// One download's file: opened without following links and checked on the open descriptor, read
// out in chunks of at most 64 KiB while SHA-256 covers every byte from the first, so a download
// resumed at an offset still ends with the whole file's digest. Also the pacing of a download: a
// window of unacknowledged bytes that follows the measured throughput.
//
// A GetFile has one owner at a time. Reading and hashing block: the *_on_pool forms make one
// trip to the runtime's blocking pool per chunk or per skipped prefix, so that no hashing runs on
// the runtime's I/O threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/files/files.hpp"
#include "core/files/sha256.hpp"
#include "base/result.hpp"

namespace quillmere::get_file {

inline constexpr std::size_t kMaxChunkBytes = 65'536;    // the largest file-chunk payload
inline constexpr std::size_t kSkipBlockBytes = 1'048'576;
inline constexpr std::string_view kShortened = "파일이 짧아졌다";
inline constexpr std::string_view kCannotSkip = "건너뛸 수 없는 위치";

// A failed read or skip: the operating system's error, or one of the two texts above.
struct Error {
  std::error_code code;
  std::string text;
};

struct Chunk {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;  // 1 to kMaxChunkBytes
};
struct End {};  // all `size` bytes were read; the digest is set

using Step = std::variant<Chunk, End, Error>;

class GetFile {
 public:
  // Opens the regular file `name` of the folder `dir` for reading, without following a link and
  // without blocking on anything that is not a regular file. The open file must still be the
  // entry `found` describes (the same device and inode); none otherwise. Size and time are the
  // open file's.
  static std::optional<GetFile> open(int dir, const files::Entry& found);

  std::uint64_t size() const { return size_; }
  std::uint64_t modified() const { return modified_; }
  std::uint64_t pos() const { return pos_; }
  // SHA-256 of the whole file in base64url without padding, once its last byte was hashed.
  const std::optional<std::string>& digest() const { return digest_; }

  // The next chunk (one read, a short read taken as it comes), or End once `size` bytes were
  // read. Never reads past the size the file had when it was opened.
  Step read_chunk();
  // The same into `into` (not empty unless the file was read to its end), as much as fits: the
  // count of bytes read and hashed, 0 once `size` bytes were read. Lets a caller read straight
  // into the buffer it sends.
  Result<std::size_t, Error> read_into(std::span<std::uint8_t> into);
  // Reads and hashes the bytes before `offset` without handing them out; only before the first
  // chunk, and not beyond the size.
  Status<Error> skip_to(std::uint64_t offset);

 private:
  GetFile(files::Fd fd, std::uint64_t size, std::uint64_t modified);
  // Reads at most `n` bytes into `into`; 0 bytes is the "file got shorter" error.
  Result<std::size_t, Error> read_some(std::uint8_t* into, std::size_t n);
  void finish_if_done();

  std::optional<std::string> digest_;
  sha256::Sha256 hash_;
  std::uint64_t size_ = 0;
  std::uint64_t modified_ = 0;
  std::uint64_t pos_ = 0;
  files::Fd file_;
};

// read_chunk and skip_to on the blocking pool of the runtime the calling task runs on.
boost::asio::awaitable<Step> read_chunk_on_pool(GetFile& file);
boost::asio::awaitable<Status<Error>> skip_to_on_pool(GetFile& file, std::uint64_t offset);

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMinWindowBytes = 65'536;
inline constexpr std::uint64_t kMaxWindowBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kMinSampleGap{50};
inline constexpr double kWindowSeconds = 0.3;  // of traffic at the smoothed rate

// How many bytes of a download may be in flight: chunks handed out less bytes acknowledged,
// below a window that holds about 0.3 s at the smoothed throughput (64 KiB to 1 MiB).
class Pace {
 public:
  // A download that starts (or resumes) at `offset`.
  explicit Pace(std::uint64_t offset = 0) : sent_(offset), acked_(offset) {}

  bool can_send() const { return in_flight() < window_; }
  std::uint64_t in_flight() const { return sent_ > acked_ ? sent_ - acked_ : 0; }
  // A chunk ending at `end` was handed out.
  void sent(std::uint64_t end) { sent_ = end; }
  // The phone acknowledged `received` bytes; ignored unless it is new and not beyond what was
  // sent. Samples at least 50 ms apart update the rate and the window.
  void ack(std::uint64_t received, Clock::time_point now);

  std::uint64_t window() const { return window_; }
  double rate() const { return rate_; }  // bytes per second, 0 before a measurement
  std::uint64_t acked() const { return acked_; }

 private:
  std::optional<Clock::time_point> sample_at_;
  std::uint64_t sample_received_ = 0;
  std::uint64_t window_ = kMinWindowBytes;
  double rate_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
};

}  // namespace quillmere::get_file
