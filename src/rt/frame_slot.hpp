#pragma once
// frame_slot: one place between producers and one consumer, where the newest value replaces an
// older one not yet taken (a write loop's screen frame: a slow socket costs frames, not memory).
// It counts the values so replaced. Copies share the slot.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/waiters.hpp"

namespace quillmere::rt::frame_slot {

namespace asio = boost::asio;

template <class T>
class FrameSlot {
 public:
  FrameSlot() : s_(std::make_shared<State>()) {}

  // Puts `value` in the slot and wakes the consumer; returns whether it replaced an older value,
  // which is then dropped (outside the lock: it may own a channel) and counted.
  bool put(T value) {
    std::optional<T> old;
    {
      std::unique_lock lock(s_->mutex);
      old = std::exchange(s_->value, std::move(value));
      if (old) ++s_->dropped;
      s_->wake_all(lock);
    }
    return old.has_value();
  }

  // The pending value, leaving the slot empty; nothing when it is empty.
  std::optional<T> take() {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->value, std::nullopt);
  }

  // Waits for a value and takes it.
  asio::awaitable<T> next() {
    for (;;) {
      if (auto v = take()) co_return std::move(*v);
      co_await ready();
    }
  }

  // Where its state parks waits and hangs bells, for rt::select.
  waiters::Waiters& waiters() const { return *s_.get(); }

  bool is_ready() const {
    std::lock_guard lock(s_->mutex);
    return s_->value.has_value();
  }

  // Completes (with an error code) once a value is pending; takes nothing.
  template <class Token = const asio::use_awaitable_t<>&>
  auto ready(Token&& token = asio::use_awaitable) const {
    return s_->async_until([s = s_.get()] { return s->value.has_value(); }, std::forward<Token>(token));
  }

  // The number of values replaced since the last call, and resets it.
  std::uint64_t take_dropped() {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->dropped, 0);
  }

 private:
  struct State : waiters::Waiters {
    std::optional<T> value;
    std::uint64_t dropped = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace quillmere::rt::frame_slot
