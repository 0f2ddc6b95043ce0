#pragma once
// select: one wait on many sources, known at run time, that takes nothing from any of them. A
// source is anything with `is_ready()` and `ready(token)`: every receiver of rt (queue,
// broadcast, oneshot, watch), the frame slot, a task handle (its end) and a time::Deadline.
// `next()` gives the index of an arm whose source is ready; the caller then takes the value
// (try_recv, borrow_and_update, ...). Since no arm takes anything, a losing arm loses nothing.
//
// Arms can be switched off (a closed queue, a view that is not running). The order in which the
// ready arms are looked at is either fixed (the first ready arm in the order wins: a write loop
// serving queues by priority) or starts at a random arm on every call (a fair session loop).
//
// Waiting costs one bell: it is hung on every source that parks its waits in rt's waiters (every
// channel, the frame slot, a task handle, a deadline), which rings it on any change; a source of
// another kind gets its own ready() wait, which rings the bell when it ends and is cancelled when
// the select is done. After a ring the arms are looked at again, in order.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "rt/waiters.hpp"

namespace quillmere::rt::select {

namespace asio = boost::asio;

// The completion handler a timer-like arm's wait is given: type-erased, on the select's executor,
// cancelled through the select's own signal.
using Waker = asio::cancellation_slot_binder<
    asio::executor_binder<asio::any_completion_handler<void(boost::system::error_code)>,
                          asio::any_io_executor>,
    asio::cancellation_slot>;

template <class S>
concept Source = requires(const S& cs) {
  { cs.is_ready() } -> std::same_as<bool>;
};

// A source whose state parks its waits in rt's waiters: the select hangs its bell there.
template <class S>
concept ParkingSource = Source<S> && requires(const S& cs) {
  { cs.waiters() } -> std::same_as<waiters::Waiters&>;
};

// Any other source: its own ready() wait stands in for the bell.
template <class S>
concept WaitingSource = Source<S> && requires(S& s, Waker w) { s.ready(std::move(w)); };

// One source of a select, by reference: the source must outlive the select's waits.
class Arm {
 public:
  template <Source S>
    requires ParkingSource<S> || WaitingSource<S>
  Arm(S& source, bool enabled)
      : enabled(enabled),
        source_(const_cast<void*>(static_cast<const void*>(&source))),
        is_ready_([](void* s) { return static_cast<const S*>(s)->is_ready(); }) {
    if constexpr (ParkingSource<S>) {
      // Asked when a wait begins, not now: a source may change what it parks on (a feed that
      // is attached to a new tunnel).
      waiters_ = [](void* s) { return &static_cast<const S*>(s)->waiters(); };
    } else {
      wait_ = [](void* s, Waker w) { static_cast<S*>(s)->ready(std::move(w)); };
    }
  }

  bool is_ready() const { return is_ready_(source_); }
  // Where to hang the bell; none for a source that waits by itself.
  waiters::Waiters* waiters() const { return waiters_ ? waiters_(source_) : nullptr; }
  void wait(Waker w) const { wait_(source_, std::move(w)); }

  bool enabled;

 private:
  void* source_;
  bool (*is_ready_)(void*);
  waiters::Waiters* (*waiters_)(void*) = nullptr;
  void (*wait_)(void*, Waker) = nullptr;
};

enum class Order {
  Fixed,   // the first ready arm in the order they were added wins
  Random,  // the arms are looked at from a random one on, per call
};

class Select {
 public:
  explicit Select(Order order) : order_(order), rng_(seed()), bell_(std::make_shared<waiters::Bell>()) {}

  // Adds an arm and gives its index.
  template <Source S>
  std::size_t add(S& source, bool enabled = true) {
    arms_.emplace_back(source, enabled);
    return arms_.size() - 1;
  }

  // Points an arm at another source (a new view's queue, a new tunnel's feed).
  template <Source S>
  void reset(std::size_t arm, S& source, bool enabled) {
    arms_[arm] = Arm(source, enabled);
  }

  void enable(std::size_t arm, bool on) { arms_[arm].enabled = on; }
  bool enabled(std::size_t arm) const { return arms_[arm].enabled; }

  // Waits until an enabled arm is ready and gives its index; at once when one is ready already.
  // At least one arm must be enabled. Cancellation (an abort) ends it with operation_aborted.
  asio::awaitable<std::size_t> next() {
    if (auto ready = poll()) co_return *ready;
    assert(any_enabled() && "a select needs an enabled arm");
    Listening listening(*this, co_await asio::this_coro::executor);
    for (;;) {
      bell_->reset();
      listening.rearm();
      if (auto ready = poll()) co_return *ready;
      co_await bell_->async_rung(asio::use_awaitable);
    }
  }

 private:
  // The bell hung on every enabled arm for the time of one wait, and the own waits of the arms
  // that have no waiters; taken down (and cancelled) when the wait ends, however it ends.
  class Listening {
   public:
    Listening(Select& select, asio::any_io_executor ex) : select_(select), ex_(std::move(ex)) {
      for (const Arm& arm : select_.arms_) {
        if (!arm.enabled) continue;
        if (auto* w = arm.waiters()) {
          w->hang(select_.bell_);
          hung_.push_back(w);
        } else {
          waits_.emplace_back(&arm);
        }
      }
    }
    ~Listening() {
      for (auto* w : hung_) w->take_down(select_.bell_.get());
      for (auto& w : waits_) w.signal->emit(asio::cancellation_type::all);
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    // Starts the own wait of every such arm that has none pending (a timer moved in the
    // meantime ends its wait early).
    void rearm() {
      for (auto& w : waits_) {
        if (*w.pending) continue;
        *w.pending = true;
        // The handler keeps the signal alive: a wait that completes after the select is done
        // (a channel's, which clears its slot on completion) still finds it.
        auto handler = [bell = select_.bell_, pending = w.pending, signal = w.signal](boost::system::error_code) {
          *pending = false;
          bell->ring();
        };
        w.arm->wait(asio::bind_cancellation_slot(
            w.signal->slot(),
            asio::bind_executor(ex_, asio::any_completion_handler<void(boost::system::error_code)>(
                                         std::move(handler)))));
      }
    }

   private:
    struct OwnWait {
      explicit OwnWait(const Arm* arm) : arm(arm) {}
      const Arm* arm;
      std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
      // Shared with the wait's handler, which may run after the select is gone.
      std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
    };

    Select& select_;
    asio::any_io_executor ex_;
    std::vector<waiters::Waiters*> hung_;
    std::list<OwnWait> waits_;
  };

  bool any_enabled() const {
    for (const Arm& arm : arms_) {
      if (arm.enabled) return true;
    }
    return false;
  }

  std::optional<std::size_t> poll() {
    const std::size_t n = arms_.size();
    const std::size_t start = order_ == Order::Random && n > 1 ? rng_() % n : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (arms_[i].enabled && arms_[i].is_ready()) return i;
    }
    return std::nullopt;
  }

  std::vector<Arm> arms_;
  const Order order_;
  // A seed for a new select's order: from a generator per thread that std::random_device seeds
  // once, since opening a random_device costs more than a whole wait (each session makes several
  // selects, and a select only needs its order to differ from the others').
  static std::minstd_rand::result_type seed() {
    thread_local std::minstd_rand seeds(std::random_device{}());
    return seeds();
  }

  std::minstd_rand rng_;
  std::shared_ptr<waiters::Bell> bell_;
};

}  // namespace quillmere::rt::select
