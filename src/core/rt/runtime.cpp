/*
 * Worker threads share one io context until stop() ends and joins them.
 */
#include "core/rt/runtime.hpp"

namespace quillmere::rt::runtime {

Runtime::Runtime() : keep_running_(io_.get_executor()), blocking_(kBlockingThreads) {
  workers_.reserve(kWorkerThreads);
  for (std::size_t i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  blocking_.stop();
  for (std::thread& t : workers_) {
    // Already joined when the destructor repeats an explicit stop(); joining again would throw.
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

}  // namespace quillmere::rt::runtime
