#pragma once
// The parking place that every primitive of rt builds on. A primitive keeps its state under the
// one mutex here and parks the operations that wait for that state to change; whoever changes the
// state wakes them all, and each woken operation checks the state again.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere::rt::waiters {

namespace asio = boost::asio;

class Bell;

// Base of a primitive's shared state (always owned by a std::shared_ptr).
class Waiters : public std::enable_shared_from_this<Waiters> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Completes once `ready()` holds: at once when it holds now, else at the next wake_all().
  // `ready` is called with `mutex` held. A wake-up does not promise that `ready()` holds, so the
  // caller checks its state again. Cancellation completes the wait with operation_aborted.
  // Completion always goes through the handler's executor, never inside this call.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Ready ready) {
          asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                    asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete(std::move(work), Handler(std::move(handler)), {});
            return;
          }
          const std::uint64_t id = next_id_++;
          Parked& parked = parked_.emplace_back(id, std::move(work));
          parked.handler.emplace(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
              if (auto self = weak.lock()) self->cancel(id);
            });
          }
        },
        token, std::move(ready));
  }

  // Completes once `ready()` holds, checking it again after every wake-up: the wait behind every
  // receiver's ready(). Cancellation completes it with operation_aborted; completion always goes
  // through the handler's executor.
  template <class Ready, class Token>
  auto async_until(Ready ready, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        UntilOp<Ready>{shared_from_this(), std::move(ready)}, token);
  }

  // For coroutines: completes once `ready()` holds, with `mutex` still locked, so that the caller
  // acts on the state it saw; at once, without suspending, when it holds already. Waiting ends
  // with operation_aborted on cancellation, as async_wait does.
  template <class Ready>
  asio::awaitable<std::unique_lock<std::mutex>> lock_when(Ready ready) {
    for (;;) {
      std::unique_lock lock(mutex);
      if (ready()) co_return lock;
      lock.unlock();
      co_await async_wait(ready, asio::use_awaitable);
    }
  }

  // Whether `ready()` holds now, checked under `mutex`.
  template <class Ready>
  bool holds(Ready ready) {
    std::lock_guard lock(mutex);
    return ready();
  }

  // Completes every parked operation and rings every bell hung here. `lock` holds `mutex`; it is
  // released here.
  void wake_all(std::unique_lock<std::mutex>& lock);

  // Hangs a bell here: it rings at every wake_all() until it is taken down. One wait on many
  // primitives (a select) hangs one bell on each instead of parking an operation on each.
  void hang(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex);
    bells_.push_back(std::move(bell));
  }
  void take_down(const Bell* bell) {
    std::lock_guard lock(mutex);
    for (auto it = bells_.begin(); it != bells_.end(); ++it) {
      if (it->get() != bell) continue;
      bells_.erase(it);
      return;
    }
  }

  std::mutex mutex;

 private:
  template <class Ready>
  struct UntilOp {
    std::shared_ptr<Waiters> waiters;
    Ready ready;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ec) return self.complete(ec);
      if (started) {
        std::unique_lock lock(waiters->mutex);
        if (ready()) {
          lock.unlock();
          return self.complete({});
        }
      }
      // The first step only waits (it completes at once when ready), so that the operation
      // never completes inside its initiating call.
      started = true;
      Waiters& w = *waiters;  // `self` moves below, with this operation inside it
      Ready again = ready;
      w.async_wait(std::move(again), std::move(self));
    }
  };

  struct Parked {
    Parked(std::uint64_t id, asio::any_io_executor work) : id(id), work(std::move(work)) {}
    std::uint64_t id;
    asio::any_io_executor work;  // keeps the handler's execution context busy while parked
    // Asio 1.81 recurses when an any_completion_handler is move-assigned: only emplace it.
    std::optional<Handler> handler;
  };

  // Deferred rather than posted: a wake-up from a worker thread is queued on that thread, so a
  // connection's tasks that wake one another stay on it instead of waking the other worker.
  static void complete(asio::any_io_executor work, Handler handler, boost::system::error_code ec) {
    asio::defer(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->id != id) continue;
      std::list<Parked> cancelled;
      cancelled.splice(cancelled.end(), parked_, it);
      lock.unlock();
      Parked& p = cancelled.front();
      complete(std::move(p.work), std::move(*p.handler), asio::error::operation_aborted);
      return;
    }
  }

  std::list<Parked> parked_;
  std::uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<Bell>> bells_;
};

// A flag that many primitives can raise, with the waits for it parked here. Lock order: a
// primitive's mutex, then a bell's (a primitive rings its bells while it holds its own).
class Bell : public Waiters {
 public:
  void ring() {
    std::unique_lock lock(mutex);
    rung_ = true;
    wake_all(lock);
  }
  // Lowers the flag: rings before this call are forgotten, rings after it are not.
  void reset() {
    std::lock_guard lock(mutex);
    rung_ = false;
  }
  // Completes (with an error code) once the bell has rung since the last reset().
  template <class Token>
  auto async_rung(Token&& token) {
    return async_until([this] { return rung_; }, std::forward<Token>(token));
  }

 private:
  bool rung_ = false;
};

// What makes a receiver a source for rt::select, given its state `s_` (deriving from Waiters) and
// `ready_now()`, the condition under which its next take would give something (a value, a lag
// or the end), checked with the state's mutex held: where its waits park, whether it is ready
// now, and a wait until it is that takes nothing. The receiver befriends this.
template <class Receiver>
class Readiness {
 public:
  Waiters& waiters() const { return *self().s_.get(); }
  bool is_ready() const { return waiters().holds(self().ready_now()); }
  // Completes (with an error code) once the receiver is ready.
  template <class Token = const asio::use_awaitable_t<>&>
  auto ready(Token&& token = asio::use_awaitable) const {
    return waiters().async_until(self().ready_now(), std::forward<Token>(token));
  }

 private:
  const Receiver& self() const { return static_cast<const Receiver&>(*this); }
};

inline void Waiters::wake_all(std::unique_lock<std::mutex>& lock) {
  for (const auto& bell : bells_) bell->ring();
  std::list<Parked> woken;
  woken.swap(parked_);
  lock.unlock();
  for (Parked& p : woken) complete(std::move(p.work), std::move(*p.handler), {});
}

}  // namespace quillmere::rt::waiters
