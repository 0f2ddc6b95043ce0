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
// Waiting is one ranged parallel group of the arms' ready() waits: the first to complete cancels
// the others, and the arms are looked at again once all have ended.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <concepts>
#include <cstddef>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace quillmere::rt::select {

namespace asio = boost::asio;

// The completion handler an arm's wait is given: type-erased, on the waiting task's executor.
using Waker = asio::executor_binder<asio::any_completion_handler<void(boost::system::error_code)>,
                                    asio::any_io_executor>;

template <class S>
concept Source = requires(S& s, const S& cs, Waker w) {
  { cs.is_ready() } -> std::same_as<bool>;
  s.ready(std::move(w));
};

// One source of a select, by reference: the source must outlive the select's waits.
class Arm {
 public:
  template <Source S>
  explicit Arm(S& source, bool enabled = true)
      : enabled(enabled),
        source_(&source),
        is_ready_([](void* s) { return static_cast<const S*>(s)->is_ready(); }),
        wait_([](void* s, Waker w) { static_cast<S*>(s)->ready(std::move(w)); }) {}

  bool is_ready() const { return is_ready_(source_); }
  void wait(Waker w) const { wait_(source_, std::move(w)); }

  bool enabled;

 private:
  void* source_;
  bool (*is_ready_)(void*);
  void (*wait_)(void*, Waker);
};

enum class Order {
  Fixed,   // the first ready arm in the order they were added wins
  Random,  // the arms are looked at from a random one on, per call
};

namespace detail {

// The ready() wait of one arm as the ranged parallel group wants its operations: one type for
// every kind of source, on the waiting task's executor.
class Wait {
 public:
  using executor_type = asio::any_io_executor;
  Wait(const Arm* arm, executor_type ex) : arm_(arm), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }

  template <class Token>
  auto operator()(Token&& token) && {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, const Arm* arm, const executor_type& ex) {
          arm->wait(asio::bind_executor(
              ex, asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))));
        },
        token, arm_, ex_);
  }

 private:
  const Arm* arm_;
  executor_type ex_;
};

}  // namespace detail

class Select {
 public:
  explicit Select(Order order) : order_(order), rng_(std::random_device{}()) {}

  // Adds an arm and gives its index.
  template <Source S>
  std::size_t add(S& source, bool enabled = true) {
    arms_.emplace_back(source, enabled);
    return arms_.size() - 1;
  }

  void enable(std::size_t arm, bool on) { arms_[arm].enabled = on; }
  bool enabled(std::size_t arm) const { return arms_[arm].enabled; }

  // Waits until an enabled arm is ready and gives its index; at once when one is ready already.
  // At least one arm must be enabled. Cancellation (an abort) ends it with operation_aborted.
  asio::awaitable<std::size_t> next() {
    for (;;) {
      if (auto ready = poll()) co_return *ready;
      auto ex = co_await asio::this_coro::executor;
      std::vector<detail::Wait> waits;
      waits.reserve(arms_.size());
      for (const Arm& arm : arms_) {
        if (arm.enabled) waits.emplace_back(&arm, ex);
      }
      assert(!waits.empty() && "a select needs an enabled arm");
      co_await asio::experimental::make_parallel_group(std::move(waits))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // The arms' waits end normally when the select itself is cancelled.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

 private:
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
  std::minstd_rand rng_;
};

}  // namespace quillmere::rt::select
