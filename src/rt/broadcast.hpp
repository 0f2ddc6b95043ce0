#pragma once
// broadcast: every receiver gets every value sent after it subscribed, from a ring of fixed
// capacity. A receiver that falls more than the capacity behind is told how many values it
// missed and goes on from the oldest one kept. The channel closes with its last sender; receivers
// still get what is kept before they see Closed.
//
// As with queue, a recv that completes in the losing arm of `a || b` loses its value; ready()
// takes nothing, and try_recv() then takes the value.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/handle.hpp"
#include "rt/waiters.hpp"
#include "base/result.hpp"

namespace quillmere::rt::broadcast {

namespace asio = boost::asio;

struct RecvError {
  enum class Kind {
    Lagged,  // `missed` values were overwritten before this receiver took them
    Closed,  // every sender is gone and nothing is left to take
  };
  Kind kind;
  std::uint64_t missed = 0;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TryRecvError { Empty, Lagged, Closed };

namespace detail {

template <class T>
struct State : waiters::Waiters {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  std::uint64_t oldest() const { return next - ring.size(); }

  const std::size_t capacity;
  std::deque<T> ring;      // values oldest() .. next - 1
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Receiver : public waiters::Readiness<Receiver<T>> {
 public:
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

  asio::awaitable<Result<T, RecvError>> recv() {
    auto lock = co_await s_->lock_when(ready_now());
    if (auto r = take()) co_return std::move(*r);
    co_return Err(RecvError{RecvError::Kind::Closed});
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(s_->mutex);
    if (auto r = take()) {
      if (r->ok()) return std::move(**r);
      return Err(TryRecvError::Lagged);
    }
    return Err(s_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  friend waiters::Readiness<Receiver>;

  // Ready: a value, a lag or the end.
  auto ready_now() const {
    return [s = s_.get(), next = next_] { return next < s->next || s->senders == 0; };
  }

  // With the lock held: the next value or the lag; nothing when no value is waiting.
  std::optional<Result<T, RecvError>> take() {
    if (next_ < s_->oldest()) {
      const std::uint64_t missed = s_->oldest() - next_;
      next_ = s_->oldest();
      return Result<T, RecvError>(Err(RecvError{RecvError::Kind::Lagged, missed}));
    }
    if (next_ < s_->next) return Result<T, RecvError>(T(s_->ring[next_++ - s_->oldest()]));
    return std::nullopt;
  }

  static void leave(detail::State<T>& s) {
    std::lock_guard lock(s.mutex);
    --s.receivers;
  }

  handle::Share<detail::State<T>, &Receiver::leave> s_;
  std::uint64_t next_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Sends `value` to every receiver and returns how many there are; with none, it is dropped.
  std::size_t send(T value) const {
    std::unique_lock lock(s_->mutex);
    const std::size_t receivers = s_->receivers;
    if (receivers == 0) return 0;
    s_->ring.push_back(std::move(value));
    if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
    ++s_->next;
    s_->wake_all(lock);
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    return Receiver<T>(s_.shared(), s_->next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  handle::SenderShare<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace quillmere::rt::broadcast
