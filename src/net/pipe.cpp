/*
 * Moves bytes through two ring buffers, one per direction, shared by both ends under one mutex. An
 * operation waits until can_read or can_write holds, then calls read or write under the lock,
 * which copies what it can without blocking. Shutdown and close set flags and wake the waiters,
 * which learn the outcome from read or write; bytes already buffered stay readable by the other
 * end.
 */
#include "net/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere::net::pipe {

namespace detail {

using boost::system::error_code;

// Must hold wherever read could finish, with an error too; a case left out here would leave its
// reader waiting.
bool Shared::can_read(int side, std::size_t wanted) const {
  const Direction& d = from[1 - side];
  return closed[side] || reading_shut[side] || wanted == 0 || d.size > 0 || d.writer_done;
}

bool Shared::can_write(int side, std::size_t wanted) const {
  const Direction& d = from[side];
  return closed[side] || wanted == 0 || d.writer_done || d.reader_gone || d.size < d.bytes.size();
}

error_code Shared::read(int side, asio::mutable_buffer into, std::size_t& n) {
  n = 0;
  if (closed[side]) return asio::error::operation_aborted;
  if (reading_shut[side]) return asio::error::eof;
  Direction& d = from[1 - side];
  if (into.size() == 0) return {};
  if (d.size == 0) return asio::error::eof;  // can_read: the writer is done
  auto* out = static_cast<std::uint8_t*>(into.data());
  n = std::min(into.size(), d.size);
  // The unread bytes may wrap: with capacity 8, head 6 and n 4, two bytes come from the end and
  // two from the start, and head becomes 2.
  const std::size_t first = std::min(n, d.bytes.size() - d.head);
  std::memcpy(out, d.bytes.data() + d.head, first);
  std::memcpy(out + first, d.bytes.data(), n - first);
  d.head = (d.head + n) % d.bytes.size();
  d.size -= n;
  return {};
}

error_code Shared::write(int side, asio::const_buffer bytes, std::size_t& n) {
  n = 0;
  if (closed[side]) return asio::error::operation_aborted;
  Direction& d = from[side];
  // Tested before the empty case, so even a write of no bytes reports broken_pipe here.
  if (d.writer_done || d.reader_gone) return asio::error::broken_pipe;
  if (bytes.size() == 0) return {};
  const auto* in = static_cast<const std::uint8_t*>(bytes.data());
  n = std::min(bytes.size(), d.bytes.size() - d.size);
  const std::size_t tail = (d.head + d.size) % d.bytes.size();
  const std::size_t first = std::min(n, d.bytes.size() - tail);
  std::memcpy(d.bytes.data() + tail, in, first);
  std::memcpy(d.bytes.data(), in + first, n - first);
  d.size += n;
  return {};
}

}  // namespace detail

End& End::operator=(End&& other) noexcept {
  if (this != &other) {
    // The old pipe's peer must see its end before this end lets go of the shared state.
    close();
    s_ = std::move(other.s_);
    side_ = other.side_;
    ex_ = std::move(other.ex_);
  }
  return *this;
}

void End::shutdown_send() {
  std::unique_lock lock(s_->mutex);
  s_->from[side_].writer_done = true;
  s_->wake_all(lock);
}

void End::shutdown_receive() {
  std::unique_lock lock(s_->mutex);
  s_->reading_shut[side_] = true;
  s_->from[1 - side_].reader_gone = true;
  s_->wake_all(lock);
}

void End::close() {
  if (!s_) return;
  std::unique_lock lock(s_->mutex);
  s_->closed[side_] = true;
  s_->from[side_].writer_done = true;
  s_->from[1 - side_].reader_gone = true;
  s_->wake_all(lock);
}

bool End::is_open() const {
  std::lock_guard lock(s_->mutex);
  return !s_->closed[side_];
}

std::pair<End, End> make(const asio::any_io_executor& ex, std::size_t buffer_bytes) {
  auto s = std::make_shared<detail::Shared>(buffer_bytes);
  return {End(s, 0, ex), End(s, 1, ex)};
}

}  // namespace quillmere::net::pipe
