#pragma once
// Tasks: coroutines spawned on the runtime, each on a strand, with a handle that can abort the
// task and await its end, and a tracker that awaits a whole group of tasks with a time limit.
//
// spawn takes the callable that makes the coroutine (a lambda returning asio::awaitable<T>), not
// the coroutine itself, so that the lambda's captures live as long as the task.
//
// Abort is cancellation: the operation the task awaits ends with operation_aborted (thrown by
// use_awaitable) and so does every later one, so the coroutine unwinds. A task that catches that
// and returns a value has ended normally.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/rt/time.hpp"
#include "core/rt/waiters.hpp"
#include "proto/result.hpp"

namespace quillmere::rt::task {

namespace asio = boost::asio;

using Strand = asio::strand<asio::any_io_executor>;

// A new strand on the threads behind `ex`; when `ex` is itself a strand (a task's own
// executor), on the executor under it, so that the new strand does not run inside the old one.
inline Strand new_strand(const asio::any_io_executor& ex) {
  if (const Strand* s = ex.target<Strand>()) return Strand(s->get_inner_executor());
  return Strand(ex);
}

// The strand a task runs on, from its executor (co_await asio::this_coro::executor); a new
// strand when the executor is not one.
inline Strand strand_of(const asio::any_io_executor& ex) {
  if (const Strand* s = ex.target<Strand>()) return *s;
  return Strand(ex);
}

// How a task ended when it gave no value.
struct JoinError {
  enum class Kind {
    Aborted,  // abort() ended it, or it was refused by a closed tracker
    Failed,   // an exception ended it
  };
  Kind kind;
  std::string text;  // the exception's text for Failed
};

template <class T>
using JoinResult = Result<time::Value<T>, JoinError>;

namespace detail {

template <class T>
struct State : waiters::Waiters {
  explicit State(Strand strand) : strand(std::move(strand)) {}

  void finish(JoinResult<T> r) {
    std::unique_lock lock(mutex);
    result.emplace(std::move(r));
    finished = true;
    wake_all(lock);
  }

  void fail(std::exception_ptr e) {
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      text = x.what();
    } catch (...) {
      text = "unknown exception";
    }
    bool aborted;
    {
      std::lock_guard lock(mutex);
      aborted = abort_requested;
    }
    finish(Err(JoinError{aborted ? JoinError::Kind::Aborted : JoinError::Kind::Failed, text}));
  }

  Strand strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::optional<JoinResult<T>> result;
  bool finished = false;
  bool abort_requested = false;
};

template <class F>
using AwaitableOf = std::invoke_result_t<F&>;

template <class A>
struct AwaitedType;
template <class T>
struct AwaitedType<asio::awaitable<T>> {
  using type = T;
};

template <class F>
using ResultOf = typename AwaitedType<AwaitableOf<F>>::type;

}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running.
template <class T>
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  // Asks the task to stop; returns at once. Safe from any thread; a finished task is untouched.
  void abort() const {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->finished) return;
      s_->abort_requested = true;
    }
    // The signal belongs to the task's strand; a task that finished meanwhile is left alone.
    asio::post(s_->strand, [s = s_] {
      {
        std::lock_guard lock(s->mutex);
        if (s->finished) return;
      }
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lock(s_->mutex);
    return s_->finished;
  }

  // Waits for the task to end and gives its value, or how it ended without one. Await it once.
  asio::awaitable<JoinResult<T>> join() const {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->finished) {
          assert(s_->result && "a task is joined once");
          JoinResult<T> r = std::move(*s_->result);
          s_->result.reset();
          co_return r;
        }
      }
      co_await s_->async_wait([s = s_.get()] { return s->finished; }, asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

namespace detail {

// Starts `make()` on `strand`; `on_end` runs once the task has ended. The task never starts
// inside this call (the caller may hold a lock): its start is posted to the strand.
template <class F>
Handle<ResultOf<F>> start(Strand strand, F make, std::function<void()> on_end) {
  using T = ResultOf<F>;
  auto state = std::make_shared<State<T>>(strand);
  auto body = [state, make = std::move(make)]() mutable -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await make();
      state->finish(Unit{});
    } else {
      state->finish(co_await make());
    }
  };
  auto done = [state, on_end = std::move(on_end)](std::exception_ptr e) {
    if (e) state->fail(e);
    if (on_end) on_end();
  };
  asio::post(strand, [strand, state, body = std::move(body), done = std::move(done)]() mutable {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                asio::bind_executor(strand, std::move(done))));
  });
  return Handle<T>(std::move(state));
}

}  // namespace detail

// Runs the coroutine that `make()` returns on a new strand of `ex`.
template <class F>
Handle<detail::ResultOf<F>> spawn(const asio::any_io_executor& ex, F make) {
  return detail::start(new_strand(ex), std::move(make), {});
}

// Runs it on the given strand, beside the other tasks of that strand (a connection's reader and
// its write loop, for instance).
template <class F>
Handle<detail::ResultOf<F>> spawn(Strand strand, F make) {
  return detail::start(std::move(strand), std::move(make), {});
}

// A group of tasks that can be closed against new members and awaited, with a time limit, until
// every member has ended. Copies share the group.
class Tracker {
 public:
  Tracker() : s_(std::make_shared<State>()) {}

  // Spawns a member on a new strand of `ex`. Once the tracker is closed, `make` is dropped unrun
  // and the handle reports Aborted.
  template <class F>
  Handle<detail::ResultOf<F>> spawn(const asio::any_io_executor& ex, F make) {
    using T = detail::ResultOf<F>;
    bool admitted = false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->closed) {
        ++s_->running;
        admitted = true;
      }
    }
    if (admitted) {
      return detail::start(new_strand(ex), std::move(make), [s = s_] { s->member_ended(); });
    }
    auto refused = std::make_shared<detail::State<T>>(new_strand(ex));
    refused->finish(Err(JoinError{JoinError::Kind::Aborted, "tracker closed"}));
    return Handle<T>(std::move(refused));
  }

  void close() {
    std::unique_lock lock(s_->mutex);
    s_->closed = true;
    s_->wake_all(lock);
  }

  // Members still running.
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->running;
  }

  // Waits until the tracker is closed and every member has ended, for at most `limit`. Members
  // still running then are left running.
  asio::awaitable<Status<time::TimedOut>> wait_for(time::Clock::duration limit) const {
    return time::timeout(limit, wait());
  }

 private:
  struct State : waiters::Waiters {
    void member_ended() {
      std::unique_lock lock(mutex);
      --running;
      wake_all(lock);
    }
    std::size_t running = 0;
    bool closed = false;
  };

  asio::awaitable<void> wait() const {
    auto done = [s = s_.get()] { return s->closed && s->running == 0; };
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (done()) co_return;
      }
      co_await s_->async_wait(done, asio::use_awaitable);
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace quillmere::rt::task
