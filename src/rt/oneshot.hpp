#pragma once
// oneshot: a single value from one sender to one receiver. A sender dropped without sending
// closes the channel (the receiver sees Closed); a send after the receiver is gone fails.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/handle.hpp"
#include "rt/waiters.hpp"
#include "base/result.hpp"

namespace quillmere::rt::oneshot {

namespace asio = boost::asio;

// The other side is gone.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct State : waiters::Waiters {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Delivers `value`; fails (dropping it) when the receiver is gone.
  Status<Closed> send(T value) && {
    std::unique_lock lock(s_->mutex);
    const bool delivered = s_->receiver_alive;
    if (delivered) s_->value.emplace(std::move(value));
    lock.unlock();
    s_.leave();  // wakes the receiver
    if (!delivered) return Err(Closed{});
    return Unit{};
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  handle::SoleSenderShare<detail::State<T>> s_;
};

template <class T>
class Receiver : public waiters::Readiness<Receiver<T>> {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // The value, or Closed when the sender went without sending. Await it once.
  asio::awaitable<Result<T, Closed>> recv() {
    auto lock = co_await s_->lock_when(ready_now());
    if (!s_->value) co_return Err(Closed{});
    co_return take();
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(s_->mutex);
    if (s_->value) return take();
    return Err(s_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

 private:
  friend waiters::Readiness<Receiver>;

  // Ready: the value is there or the sender has gone.
  auto ready_now() const {
    return [s = s_.get()] { return s->value.has_value() || !s->sender_alive; };
  }

  // With the lock held.
  T take() {
    T value = std::move(*s_->value);
    s_->value.reset();
    return value;
  }

  // A value never received is dropped outside the lock (it may own other channels).
  static void leave(detail::State<T>& s) {
    std::optional<T> left;
    {
      std::lock_guard lock(s.mutex);
      s.receiver_alive = false;
      left.swap(s.value);
    }
  }

  handle::Share<detail::State<T>, &Receiver::leave> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quillmere::rt::oneshot
