#pragma once
// Tasks: coroutines spawned on the runtime, each on a strand, with a handle that can abort the
// task and await its end, and a group that spawns tasks on a strand of its caller's choosing,
// aborts them all and awaits them all with a time limit.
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
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/time.hpp"
#include "rt/waiters.hpp"
#include "base/result.hpp"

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

// The handle of a spawned task. Dropping it leaves the task running unowned, so every spawn is
// [[nodiscard]]: keep the handle, join it, or spawn the task into a Group that owns it.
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

  // Where its state parks waits and hangs bells, for rt::select.
  waiters::Waiters& waiters() const { return *s_.get(); }

  // Whether the task has ended (a source for rt::select).
  bool is_ready() const { return is_finished(); }

  // Completes (with an error code) once the task has ended; takes nothing.
  template <class Token = const asio::use_awaitable_t<>&>
  auto ready(Token&& token = asio::use_awaitable) const {
    return s_->async_until([s = s_.get()] { return s->finished; }, std::forward<Token>(token));
  }

  // Waits for the task to end and gives its value, or how it ended without one. A join that is
  // cancelled (a time limit around it ran out) takes nothing, so it can be awaited again; once
  // it has given the result, it must not be awaited again.
  asio::awaitable<JoinResult<T>> join() const {
    co_await ready();
    std::lock_guard lock(s_->mutex);
    assert(s_->result && "a task's result is taken once");
    JoinResult<T> r = std::move(*s_->result);
    s_->result.reset();
    co_return r;
  }

  // abort(), then join().
  asio::awaitable<JoinResult<T>> abort_and_join() const {
    abort();
    co_return co_await join();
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
[[nodiscard]] Handle<detail::ResultOf<F>> spawn(const asio::any_io_executor& ex, F make) {
  return detail::start(new_strand(ex), std::move(make), {});
}

// Runs it on the given strand, beside the other tasks of that strand (a connection's reader and
// its write loop, for instance).
template <class F>
[[nodiscard]] Handle<detail::ResultOf<F>> spawn(Strand strand, F make) {
  return detail::start(std::move(strand), std::move(make), {});
}

// A group of tasks: spawns members on a new strand or on a given one (a session's helpers on the
// session's own strand), can be closed against new members, aborts every member still running,
// and awaits them all with a time limit. The server's tracker of its sessions is one. Copies
// share the group.
class Group {
 public:
  Group() : s_(std::make_shared<State>()) {}

  // Spawns a member on a new strand of `ex`.
  template <class F>
  [[nodiscard]] Handle<detail::ResultOf<F>> spawn(const asio::any_io_executor& ex, F make) {
    return add(new_strand(ex), std::move(make));
  }

  // Spawns a member on `strand`. Once the group is closed, `make` is dropped unrun and the
  // handle reports Aborted.
  template <class F>
  [[nodiscard]] Handle<detail::ResultOf<F>> spawn(Strand strand, F make) {
    return add(std::move(strand), std::move(make));
  }

  // The same for a member that only the group holds (a session, a tunnel): nobody joins it on
  // its own; the group's abort_all stops it and wait_for awaits it.
  template <class F>
  void start(const asio::any_io_executor& ex, F make) {
    add(new_strand(ex), std::move(make));
  }
  template <class F>
  void start(Strand strand, F make) {
    add(std::move(strand), std::move(make));
  }

  void close() {
    std::unique_lock lock(s_->mutex);
    s_->closed = true;
    s_->wake_all(lock);
  }

  // Asks every member still running to stop; returns at once.
  void abort_all() const {
    std::vector<std::function<void()>> aborts;
    {
      std::lock_guard lock(s_->mutex);
      for (const auto& [id, abort] : s_->running) aborts.push_back(abort);
    }
    for (const auto& abort : aborts) abort();
  }

  // Members still running.
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->running.size();
  }

  // Waits until the group is closed and every member has ended, for at most `limit`. Members
  // still running then are left running.
  asio::awaitable<Status<time::TimedOut>> wait_for(time::Clock::duration limit) const {
    return time::timeout(limit, s_->async_until([s = s_.get()] { return s->closed && s->running.empty(); },
                                                asio::use_awaitable));
  }

  // Closes the group, aborts its members and waits for them, for at most `limit`.
  asio::awaitable<Status<time::TimedOut>> shutdown(time::Clock::duration limit) {
    close();
    abort_all();
    return wait_for(limit);
  }

 private:
  struct State : waiters::Waiters {
    void member_ended(std::uint64_t id) {
      std::function<void()> ended;  // dropped outside the lock: it holds the member's state
      std::unique_lock lock(mutex);
      if (auto it = running.find(id); it != running.end()) {
        ended = std::move(it->second);
        running.erase(it);
      }
      wake_all(lock);
    }
    std::map<std::uint64_t, std::function<void()>> running;  // each member's abort
    std::uint64_t next_id = 0;
    bool closed = false;
  };

  template <class F>
  Handle<detail::ResultOf<F>> add(Strand strand, F make) {
    using T = detail::ResultOf<F>;
    std::unique_lock lock(s_->mutex);
    if (s_->closed) {
      lock.unlock();
      auto refused = std::make_shared<detail::State<T>>(std::move(strand));
      refused->finish(Err(JoinError{JoinError::Kind::Aborted, "group closed"}));
      return Handle<T>(std::move(refused));
    }
    const std::uint64_t id = s_->next_id++;
    // The task starts on its strand after this call, so it cannot end before it is listed.
    auto handle = detail::start(std::move(strand), std::move(make), [s = s_, id] { s->member_ended(id); });
    s_->running.emplace(id, [handle] { handle.abort(); });
    return handle;
  }

  std::shared_ptr<State> s_;
};

}  // namespace quillmere::rt::task
