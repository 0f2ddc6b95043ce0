#pragma once
// queue: first-in first-out queues with any number of senders and one receiver, bounded (a fixed
// number of places) or unbounded. try_send never waits and tells a full queue from a closed one;
// send and reserve wait for a free place. The queue closes for senders when the receiver is
// dropped or closed; the receiver sees Closed once every sender is gone and the queue is empty,
// so what was queued before the last sender left is still delivered.
//
// recv() takes the value as it completes: a recv that completes in the losing arm of `a || b`
// loses its value, so it serves single-source waits only. ready() waits for a value (or the end)
// and takes nothing; try_recv() then takes it. A task that waits on several sources waits on
// their ready() in an rt::select.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/handle.hpp"
#include "rt/waiters.hpp"
#include "base/result.hpp"

namespace quillmere::rt::queue {

namespace asio = boost::asio;

// The other side is gone (for a sender: the receiver; for the receiver: every sender).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct State : waiters::Waiters {
  explicit State(std::optional<std::size_t> capacity) : capacity(capacity) {}
  bool has_place() const { return !capacity || items.size() + reserved < *capacity; }

  const std::optional<std::size_t> capacity;  // none: unbounded
  std::deque<T> items;
  std::size_t reserved = 0;  // places held by permits
  std::size_t senders = 1;
  bool receiving = true;  // the receiver exists and has not closed the queue
};

}  // namespace detail

// One place reserved in a bounded queue; send() fills it, dropping the permit frees it.
template <class T>
class Permit {
 public:
  explicit Permit(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    --s_->reserved;
    s_->wake_all(lock);
  }

  // Queues `value` in the reserved place; Closed (the value dropped) when the receiver has gone
  // or closed the queue meanwhile.
  Status<Closed> send(T value) && {
    std::unique_lock lock(s_->mutex);
    --s_->reserved;
    const bool receiving = s_->receiving;
    if (receiving) s_->items.push_back(std::move(value));
    s_->wake_all(lock);
    s_.reset();
    if (!receiving) return Err(Closed{});
    return Unit{};
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Queues `value` without waiting; on failure it is dropped.
  Status<TrySendError> try_send(T value) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->receiving) return Err(TrySendError::Closed);
    if (!s_->has_place()) return Err(TrySendError::Full);
    s_->items.push_back(std::move(value));
    s_->wake_all(lock);
    return Unit{};
  }

  // Queues `value`, waiting for a free place first; dropped when the queue is closed.
  asio::awaitable<Status<Closed>> send(T value) const {
    auto permit = co_await reserve();
    if (!permit.ok()) co_return Err(Closed{});
    co_return std::move(*permit).send(std::move(value));
  }

  // Waits for a free place and holds it, so that the value can be made after the wait.
  asio::awaitable<Result<Permit<T>, Closed>> reserve() const {
    auto lock = co_await s_->lock_when([s = s_.get()] { return !s->receiving || s->has_place(); });
    if (!s_->receiving) co_return Err(Closed{});
    ++s_->reserved;
    co_return Permit<T>(s_.shared());
  }

  // A free place held at once, without waiting; Full or Closed otherwise.
  Result<Permit<T>, TrySendError> try_reserve() const {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiving) return Err(TrySendError::Closed);
    if (!s_->has_place()) return Err(TrySendError::Full);
    ++s_->reserved;
    return Permit<T>(s_.shared());
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiving;
  }

  // As a source of an rt::select: ready while a place is free or the queue is closed, so that
  // try_send or try_reserve then answers without waiting.
  bool is_ready() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiving || s_->has_place();
  }
  waiters::Waiters& waiters() const { return *s_.get(); }

 private:
  handle::SenderShare<detail::State<T>> s_;
};

template <class T>
class Receiver : public waiters::Readiness<Receiver<T>> {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // The next value; Closed once every sender is gone and nothing is queued.
  asio::awaitable<Result<T, Closed>> recv() {
    auto lock = co_await s_->lock_when(ready_now());
    if (s_->items.empty()) co_return Err(Closed{});
    co_return pop(lock);
  }

  Result<T, TryRecvError> try_recv() {
    std::unique_lock lock(s_->mutex);
    if (!s_->items.empty()) return pop(lock);
    return Err(s_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Refuses further values; those already queued can still be received.
  void close() {
    std::unique_lock lock(s_->mutex);
    s_->receiving = false;
    s_->wake_all(lock);
  }

 private:
  friend waiters::Readiness<Receiver>;

  // Ready: a value is queued or the queue has ended.
  auto ready_now() const {
    return [s = s_.get()] { return !s->items.empty() || s->senders == 0; };
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(s_->items.front());
    s_->items.pop_front();
    s_->wake_all(lock);  // a place is free again
    return value;
  }

  // Closes the queue and drops what it holds, outside the lock (values may own other channels).
  static void leave(detail::State<T>& s) {
    std::deque<T> left;
    {
      std::unique_lock lock(s.mutex);
      s.receiving = false;
      left.swap(s.items);
      s.wake_all(lock);
    }
  }

  handle::Share<detail::State<T>, &Receiver::leave> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  assert(capacity > 0);
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::State<T>>(std::nullopt);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quillmere::rt::queue
