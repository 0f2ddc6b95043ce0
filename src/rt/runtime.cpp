#include "rt/runtime.hpp"

namespace quillmere::rt::runtime {

asio::execution_context::id BlockingPool::id;

std::optional<BlockingExecutor> blocking_pool_of(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<BlockingPool>(context)) return std::nullopt;
  return asio::use_service<BlockingPool>(context).pool;  // has_service: the runtime's own
}

Runtime::Runtime() : keep_running_(io_.get_executor()), blocking_(kBlockingThreads) {
  asio::make_service<BlockingPool>(io_, blocking_.get_executor());
  workers_.reserve(kWorkerThreads);
  for (std::size_t i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { io_.run(); });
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
