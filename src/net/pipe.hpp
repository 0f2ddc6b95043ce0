#pragma once
// pipe: an in-memory bidirectional byte pipe. Each direction has a fixed buffer; a writer waits
// while it is full. Both ends are asynchronous byte streams (async_read_some, async_write_some),
// so TLS and WebSocket run over them as over a TCP socket. Shutting down an end's sending side,
// or dropping the end, gives the other end's reader the end of the stream once it has read what
// is buffered; after an end is dropped or has shut its receiving side, writes towards it fail
// with broken_pipe.
//
// Like a socket, each end allows one read and one write in flight at a time; the two ends may be
// used from different threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "rt/waiters.hpp"

namespace quillmere::net::pipe {

namespace asio = boost::asio;

inline constexpr std::size_t kBufferBytes = 65'536;

namespace detail {

// Bytes written by one end, waiting to be read by the other.
struct Direction {
  explicit Direction(std::size_t capacity) : bytes(capacity) {}
  std::vector<std::uint8_t> bytes;  // ring buffer
  std::size_t head = 0;             // first unread byte
  std::size_t size = 0;             // unread bytes
  bool writer_done = false;         // the writing end shut down or was dropped
  bool reader_gone = false;         // the reading end was dropped
};

struct Shared : rt::waiters::Waiters {
  explicit Shared(std::size_t capacity) : from{Direction(capacity), Direction(capacity)} {}
  std::array<Direction, 2> from;  // from[i]: written by end i
  std::array<bool, 2> closed{};   // end i was dropped or closed
  std::array<bool, 2> reading_shut{};  // end i reads no more

  // With the lock held: whether a read (write) of `wanted` bytes by end `side` can finish now,
  // and doing it.
  bool can_read(int side, std::size_t wanted) const;
  bool can_write(int side, std::size_t wanted) const;
  boost::system::error_code read(int side, asio::mutable_buffer into, std::size_t& n);
  boost::system::error_code write(int side, asio::const_buffer bytes, std::size_t& n);
};

// The first non-empty buffer of a sequence (a partial read or write is allowed).
template <class Buffer, class Sequence>
Buffer first_buffer(const Sequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

template <class Buffer, bool kRead>
struct Op {
  std::shared_ptr<Shared> s;
  int side;
  Buffer buffer;
  bool started = false;

  static bool ready(const Shared& s, int side, std::size_t wanted) {
    return kRead ? s.can_read(side, wanted) : s.can_write(side, wanted);
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (ec) return self.complete(ec, 0);
    std::unique_lock lock(s->mutex);
    // The first step only waits (it completes at once when ready), so that the operation never
    // completes inside its initiating call.
    if (!started || !ready(*s, side, buffer.size())) {
      started = true;
      lock.unlock();
      Shared& shared = *s;  // `self` moves below, with this operation inside it
      shared.async_wait([&shared, side = side, wanted = buffer.size()] { return ready(shared, side, wanted); },
                        std::move(self));
      return;
    }
    std::size_t n = 0;
    if constexpr (kRead) {
      ec = s->read(side, buffer, n);
    } else {
      ec = s->write(side, buffer, n);
    }
    if (n > 0) {
      s->wake_all(lock);
    } else {
      lock.unlock();
    }
    self.complete(ec, n);
  }
};

}  // namespace detail

class End {
 public:
  using executor_type = asio::any_io_executor;

  End(std::shared_ptr<detail::Shared> s, int side, executor_type ex)
      : s_(std::move(s)), side_(side), ex_(std::move(ex)) {}
  End(End&& other) noexcept = default;
  End& operator=(End&& other) noexcept;
  ~End() { close(); }

  executor_type get_executor() const { return ex_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start<true>(detail::first_buffer<asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return start<false>(detail::first_buffer<asio::const_buffer>(buffers), std::forward<Token>(token));
  }

  // No more writes from this end; the other end reads the end of the stream after the rest.
  void shutdown_send();
  // No more reads: this end's reads, in flight or later, end with the end of the stream, and
  // the other end's writes fail with broken_pipe. Writes from this end go on.
  void shutdown_receive();
  // Both directions: the other end reads the end of the stream and its writes fail. Operations
  // of this end, in flight or later, end with operation_aborted. Dropping the end closes it.
  void close();
  bool is_open() const;

 private:
  template <bool kRead, class Buffer, class Token>
  auto start(Buffer buffer, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detail::Op<Buffer, kRead>{s_, side_, buffer}, token, ex_);
  }

  std::shared_ptr<detail::Shared> s_;  // null only when moved from
  int side_;
  executor_type ex_;
};

// A new pipe; both ends use `ex` for operations whose handler names no executor of its own.
std::pair<End, End> make(const asio::any_io_executor& ex, std::size_t buffer_bytes = kBufferBytes);

}  // namespace quillmere::net::pipe
