#pragma once
// Sleeping and time limits for coroutines on the runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "rt/waiters.hpp"

namespace quillmere::rt::time {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// The time limit passed before the operation ended.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// What an awaitable<T> gives as a value: T, or Unit for awaitable<void>.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

inline asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(Clock::duration how_long) {
  co_await sleep_until(Clock::now() + how_long);
}

namespace detail {

// Whether `v` is an operation's own report of its cancellation, as as_tuple gives it.
template <class V>
bool reports_abort(const V& v) {
  if constexpr (requires { std::get<0>(v) == asio::error::operation_aborted; }) {
    return std::get<0>(v) == asio::error::operation_aborted;
  } else {
    return false;
  }
}

}  // namespace detail

// Runs `op` until it ends or `deadline` passes; then `op` is cancelled and awaited to its end.
// An `op` that ended with a value before its cancellation took effect gives that value, never
// TimedOut, so a value taken is never lost (an operation's own report of its cancellation, as
// as_tuple gives it, is a time-out). Otherwise an exception from `op` (its cancellation
// included) goes on to the caller.
template <class T>
asio::awaitable<Result<Value<T>, TimedOut>> timeout_at(Clock::time_point deadline,
                                                       asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Value<T>> value;
  auto run = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace();
    } else {
      value.emplace(co_await std::move(op));
    }
  };
  asio::steady_timer timer(ex, deadline);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, run, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (value && !(order[0] == 1 && detail::reports_abort(*value))) co_return std::move(*value);
  if (order[0] == 0) std::rethrow_exception(error);
  // The timer can only fail when this coroutine itself is being cancelled.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return Err(TimedOut{});
}

template <class T>
asio::awaitable<Result<Value<T>, TimedOut>> timeout(Clock::duration limit, asio::awaitable<T> op) {
  return timeout_at(Clock::now() + limit, std::move(op));
}

// One instant that a task waits for, re-armed in place (one timer for the life of a session, its
// deadline moved on every qualifying frame): a source for rt::select that parks its waits in
// rt's waiters, so that a select hangs its bell on it rather than starting and cancelling a timer
// wait on every call. Its one timer wait runs while the instant is ahead: moving the instant
// later leaves that wait alone (should it end first, it waits again for the rest), moving it
// earlier starts it anew. Like any Asio timer it is used from its task's strand only.
class Deadline : public waiters::Readiness<Deadline> {
 public:
  Deadline(const asio::any_io_executor& ex, Clock::time_point when) : s_(std::make_shared<State>(ex, when)) {
    start(s_);
  }
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) = delete;
  ~Deadline() {
    if (!s_) return;
    ++s_->wait;  // the pending wait, cancelled, counts no more
    s_->timer.cancel();
  }

  void set(Clock::time_point when) {
    {
      std::lock_guard lock(s_->mutex);
      s_->when = when;
    }
    if (!s_->armed || when < s_->timer.expiry()) start(s_);
  }
  Clock::time_point when() const {
    std::lock_guard lock(s_->mutex);
    return s_->when;
  }

 private:
  friend waiters::Readiness<Deadline>;

  struct State : waiters::Waiters {
    State(const asio::any_io_executor& ex, Clock::time_point when) : timer(ex), when(when) {}
    asio::steady_timer timer;
    Clock::time_point when;  // under the mutex
    std::uint64_t wait = 0;  // names the timer wait that counts
    bool armed = false;      // that wait is pending
  };

  // Waits for the instant as it is now; a wait started before no longer counts.
  static void start(const std::shared_ptr<State>& s) {
    {
      std::lock_guard lock(s->mutex);
      s->timer.expires_at(s->when);
    }
    const std::uint64_t id = ++s->wait;
    s->armed = true;
    // The wait holds the state, so a wait ending after its Deadline finds it.
    s->timer.async_wait([s, id](const boost::system::error_code&) {
      if (id != s->wait) return;
      s->armed = false;
      std::unique_lock lock(s->mutex);
      if (Clock::now() < s->when) {
        lock.unlock();
        start(s);
        return;
      }
      s->wake_all(lock);
    });
  }

  auto ready_now() const {
    return [s = s_.get()] { return Clock::now() >= s->when; };
  }

  std::shared_ptr<State> s_;
};

}  // namespace quillmere::rt::time
