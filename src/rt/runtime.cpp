#include "rt/runtime.hpp"

#include <pthread.h>

namespace quillmere::rt::runtime {

namespace {

// Names the calling thread as tools show it (top, perf --sort comm); at most 15 characters.
void name_this_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

// The io_context's concurrency hint. With 1 (locking stays on), what a worker posts runs on that
// worker, and finishing a handler with more queued wakes no other worker: a connection's strand,
// its socket completions and the wake-ups between its tasks stay on one thread instead of
// hopping between the two (each hop a futex or epoll wake-up of the other thread and its cache
// misses). Work posted from other threads (the blocking pool, the main thread) and I/O that the
// thread in epoll_wait picks up still reach whichever worker is free.
constexpr int kKeepWorkOnItsThread = 1;

}  // namespace

asio::execution_context::id BlockingPool::id;

std::optional<BlockingExecutor> blocking_pool_of(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<BlockingPool>(context)) return std::nullopt;
  return asio::use_service<BlockingPool>(context).pool;  // has_service: the runtime's own
}

// The pool starts without threads of its own: its threads are ours, named, and join it.
Runtime::Runtime() : io_(kKeepWorkOnItsThread), keep_running_(io_.get_executor()), blocking_(0) {
  asio::make_service<BlockingPool>(io_, blocking_.get_executor());
  workers_.reserve(kWorkerThreads + kBlockingThreads);
  for (std::size_t i = 0; i < kWorkerThreads; ++i) {
    workers_.emplace_back([this] {
      name_this_thread("qm-worker");
      io_.run();
    });
  }
  for (std::size_t i = 0; i < kBlockingThreads; ++i) {
    workers_.emplace_back([this] {
      name_this_thread("qm-pool");
      blocking_.attach();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  blocking_.stop();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

}  // namespace quillmere::rt::runtime
