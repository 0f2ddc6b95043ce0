#pragma once
// The async runtime: one io_context run by two worker threads, beside a pool of threads for
// blocking work (capture, encoding, router requests, Wake-on-LAN sends).
//
// As with Asio's own I/O objects, the runtime must outlive every socket, timer and rt primitive
// that tasks wait on: a task parked in a primitive is owned by that primitive until it wakes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::rt::runtime {

namespace asio = boost::asio;

inline constexpr std::size_t kWorkerThreads = 2;
inline constexpr std::size_t kBlockingThreads = 8;

using BlockingExecutor = asio::thread_pool::executor_type;

// The blocking pool of a runtime, kept in its io_context as an Asio service, so that a task
// reaches it from its own executor (blocking_pool_of) without being handed it.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  BlockingPool(asio::execution_context& context, BlockingExecutor pool)
      : asio::execution_context::service(context), pool(std::move(pool)) {}
  // What Asio makes when asked for the service of a context that has none: no pool.
  explicit BlockingPool(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {}

  const std::optional<BlockingExecutor> pool;
};

// The blocking pool of the runtime that runs `ex`; none for an executor of another context.
std::optional<BlockingExecutor> blocking_pool_of(const asio::any_io_executor& ex);

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stop()

  // Where tasks run (task::spawn makes each its own strand on it).
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Where blocking jobs run (spawn_blocking).
  BlockingExecutor blocking_executor() { return blocking_.get_executor(); }

  // Runs the coroutine that `make()` returns on a new strand and waits for its value, from a
  // thread that is not one of the runtime's own (the desktop application's main thread).
  template <class F>
  auto block_on(F make) {
    using T = task::detail::ResultOf<F>;
    std::optional<time::Value<T>> value;
    auto run = [&]() -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await make();
        value.emplace();
      } else {
        value.emplace(co_await make());
      }
    };
    asio::co_spawn(task::new_strand(executor()), run, asio::use_future).get();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  // Stops the worker threads and the blocking pool and waits for them. Tasks still waiting are
  // left unfinished.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;  // the io_context's workers, then the pool's threads
};

// Runs `job()` on the blocking pool and gives its result to the awaiting coroutine, which
// resumes on its own executor. The job is not interrupted: an abort of the awaiting task takes
// effect once the job has returned. An exception from the job is rethrown in the coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingExecutor pool, F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<time::Value<R>> value;
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        asio::post(pool, [&, home, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              value.emplace();
            } else {
              value.emplace(job());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The same on the blocking pool of the runtime the calling task runs on; throws
// std::logic_error when the task runs on no Runtime.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F job) {
  auto pool = blocking_pool_of(co_await asio::this_coro::executor);
  if (!pool) throw std::logic_error("spawn_blocking outside a Runtime");
  BlockingExecutor on = *pool;
  co_return co_await spawn_blocking(std::move(on), std::move(job));
}

}  // namespace quillmere::rt::runtime
