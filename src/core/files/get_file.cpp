/*
 * Admits one file for a download, hands its bytes out in order and works out how much may be in
 * flight. After open(), skip_to() may pass over a resumed prefix, then read_chunk() or read_into()
 * deliver the rest. Both paths read through read_some() and must move hash_ and pos_ by the same
 * bytes, because finish_if_done() takes the digest when pos_ reaches size_. Pace touches no file:
 * its caller reports what was sent and acknowledged.
 */
#include "core/files/get_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "rt/runtime.hpp"

namespace quillmere::get_file {

namespace {

// O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, so that open()
// gets as far as the fstat that refuses it.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Error os_error(int code) { return Error{std::error_code(code, std::generic_category()), {}}; }

Error shortened() {
  return Error{std::make_error_code(std::errc::io_error), std::string(kShortened)};
}

}  // namespace

GetFile::GetFile(files::Fd fd, std::uint64_t size, std::uint64_t modified)
    : size_(size), modified_(modified), file_(std::move(fd)) {}

std::optional<GetFile> GetFile::open(int dir, const files::Entry& found) {
  if (found.meta.kind != files::Kind::File || !files::names_one_entry(found.name)) return std::nullopt;
  files::Fd fd(::openat(dir, found.name.c_str(), kOpenFlags));
  if (!fd) return std::nullopt;
  // The entry may have been swapped since it was looked up: judge the file actually opened.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_dev != found.meta.device || st.st_ino != found.meta.inode) return std::nullopt;
  // Non-blocking mode was wanted for the open alone; the other status flags are kept as they are.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  const files::Meta meta = files::meta_of(st);
  return GetFile(std::move(fd), meta.size, meta.modified);
}

Result<std::size_t, Error> GetFile::read_some(std::uint8_t* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(file_.get(), into, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return Err(shortened());
    if (errno != EINTR) return Err(os_error(errno));
  }
}

void GetFile::finish_if_done() {
  // Guarded by digest_ because read_into() comes here again on each call at the end. An empty file
  // has pos_ == size_ from the start and gets its digest on the first read or on skip_to(0).
  if (pos_ != size_ || digest_) return;
  digest_ = hash_.finish();
}

Step GetFile::read_chunk() {
  Chunk chunk{pos_, std::vector<std::uint8_t>(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos_, kMaxChunkBytes)))};
  auto got = read_into(chunk.bytes);
  if (!got) return std::move(got.error());
  if (*got == 0) return End{};
  chunk.bytes.resize(*got);
  return chunk;
}

Result<std::size_t, Error> GetFile::read_into(std::span<std::uint8_t> into) {
  // Must come before read_some(): a read of zero bytes returns 0, which would be reported as a
  // shortened file.
  if (pos_ == size_) {
    finish_if_done();
    return std::size_t{0};
  }
  auto got = read_some(into.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos_, into.size())));
  if (!got) return got;
  hash_.update(into.first(*got));
  pos_ += *got;
  finish_if_done();
  return got;
}

Status<Error> GetFile::skip_to(std::uint64_t offset) {
  // pos_ must be 0 so that the hash starts at the first byte.
  if (offset > size_ || pos_ != 0) {
    return Err(Error{std::make_error_code(std::errc::invalid_argument), std::string(kCannotSkip)});
  }
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(offset, kSkipBlockBytes)));
  while (pos_ < offset) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - pos_, block.size()));
    auto got = read_some(block.data(), n);
    if (!got) return Err(std::move(got.error()));
    hash_.update(std::span<const std::uint8_t>(block.data(), *got));
    pos_ += *got;
  }
  finish_if_done();
  return Unit{};
}

boost::asio::awaitable<Step> read_chunk_on_pool(GetFile& file) {
  // The job holds only a reference: `file` must stay alive, and unused by others, until the await
  // ends.
  co_return co_await rt::runtime::spawn_blocking([&file] { return file.read_chunk(); });
}

boost::asio::awaitable<Status<Error>> skip_to_on_pool(GetFile& file, std::uint64_t offset) {
  co_return co_await rt::runtime::spawn_blocking([&file, offset] { return file.skip_to(offset); });
}

void Pace::ack(std::uint64_t received, Clock::time_point now) {
  if (received <= acked_ || received > sent_) return;
  acked_ = received;
  if (!sample_at_) {
    sample_at_ = now;
    sample_received_ = received;
    return;
  }
  const auto elapsed = std::max(now - *sample_at_, Clock::duration::zero());
  // An early acknowledgement moves acked_ but keeps the old sample, so the next measurement spans
  // the longer gap.
  if (received <= sample_received_ || elapsed < kMinSampleGap) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double measured = static_cast<double>(received - sample_received_) / seconds;
  rate_ = rate_ == 0 ? measured : (measured + rate_) * 0.5;
  const double wanted = rate_ * kWindowSeconds;
  // Converting a double outside the integer's range is undefined, so both ends are handled before
  // the cast.
  const auto cut = wanted <= 0 ? std::uint64_t{0}
                   : wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                       ? std::numeric_limits<std::uint64_t>::max()
                       : static_cast<std::uint64_t>(wanted);
  window_ = std::clamp(cut, kMinWindowBytes, kMaxWindowBytes);
  sample_at_ = now;
  sample_received_ = received;
}

}  // namespace quillmere::get_file
