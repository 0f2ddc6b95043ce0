#pragma once
// watch: one current value with one sender and any number of receivers. A receiver remembers the
// version it last marked seen; changed() completes once the value moved on from it (a change made
// before the wait began included), and reports Closed once the sender is gone and the last change
// was seen. send() wakes receivers only when the value really changes.
//
// changed() and ready() mark nothing: they can lose a race without losing the change. Mark the
// value seen with borrow_and_update() after they returned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/handle.hpp"
#include "rt/waiters.hpp"
#include "base/result.hpp"

namespace quillmere::rt::watch {

namespace asio = boost::asio;

// The sender is gone.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

namespace detail {

template <class T>
struct State : waiters::Waiters {
  explicit State(T value) : value(std::move(value)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};

}  // namespace detail

// Read access to the current value. It holds the watch's lock: keep it short, and never await,
// send or borrow again while holding it.
template <class T>
class Ref {
 public:
  Ref(std::unique_lock<std::mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <class T>
class Receiver : public waiters::Readiness<Receiver<T>> {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
  }

  // The current value; does not mark it seen.
  Ref<T> borrow() const {
    std::unique_lock lock(s_->mutex);
    return Ref<T>(std::move(lock), s_->value);
  }

  // The current value, marked seen.
  Ref<T> borrow_and_update() {
    std::unique_lock lock(s_->mutex);
    seen_ = s_->version;
    return Ref<T>(std::move(lock), s_->value);
  }

  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }

  // Completes when the value differs from the one last marked seen, or with Closed when the
  // sender is gone and nothing unseen is left.
  asio::awaitable<Status<Closed>> changed() const {
    auto lock = co_await s_->lock_when(ready_now());
    if (s_->version == seen_) co_return Err(Closed{});
    co_return Unit{};
  }

 private:
  friend waiters::Readiness<Receiver>;

  // Ready: an unseen change, or the sender gone.
  auto ready_now() const {
    return [s = s_.get(), seen = seen_] { return s->version != seen || !s->sender_alive; };
  }

  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Stores `value` if it differs from the current one and then wakes the receivers; returns
  // whether it did.
  bool send(T value)
    requires std::equality_comparable<T>
  {
    return modify([&](T& current) {
      if (current == value) return false;
      current = std::move(value);
      return true;
    });
  }

  // Lets `change(T&)` edit the value in place under the lock; it returns whether it changed the
  // value, and only then are receivers woken.
  template <class F>
  bool modify(F&& change) {
    std::unique_lock lock(s_->mutex);
    if (!change(s_->value)) return false;
    ++s_->version;
    s_->wake_all(lock);
    return true;
  }

  Ref<T> borrow() const {
    std::unique_lock lock(s_->mutex);
    return Ref<T>(std::move(lock), s_->value);
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(s_.shared()); }

 private:
  handle::SoleSenderShare<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quillmere::rt::watch
