#pragma once
// oneshot: a single value from one sender to one receiver. A sender dropped without sending
// closes the channel (the receiver sees Closed); a send after the receiver is gone fails.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/rt/waiters.hpp"
#include "proto/result.hpp"

namespace quillmere::rt::oneshot {

namespace asio = boost::asio;

// The other side is gone.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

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
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers `value`; fails (dropping it) when the receiver is gone.
  Status<Closed> send(T value) && {
    std::unique_lock lock(s_->mutex);
    if (!s_->receiver_alive) {
      lock.unlock();
      drop();
      return Err(Closed{});
    }
    s_->value.emplace(std::move(value));
    s_->sender_alive = false;
    s_->wake_all(lock);
    s_.reset();
    return Unit{};
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  void drop() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    s_->sender_alive = false;
    s_->wake_all(lock);
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or Closed when the sender went without sending. Await it once.
  asio::awaitable<Result<T, Closed>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->value) {
          T value = std::move(*s_->value);
          s_->value.reset();
          co_return value;
        }
        if (!s_->sender_alive) co_return Err(Closed{});
      }
      co_await s_->async_wait([s = s_.get()] { return s->value || !s->sender_alive; },
                              asio::use_awaitable);
    }
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> left;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      left.swap(s_->value);
    }
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quillmere::rt::oneshot
