#pragma once
// Holds a strand busy from a handler posted to it, so that completions queue up behind the
// handler and run one after the other once it is released: the way a test makes two sources
// ready "at once" for a task parked on that strand, without sleeping.

#include <boost/asio/post.hpp>

#include <future>

namespace quillmere::test {

class StrandBlock {
 public:
  StrandBlock() : blocked_done_(blocked_.get_future()), released_done_(released_.get_future().share()) {}
  StrandBlock(const StrandBlock&) = delete;
  StrandBlock& operator=(const StrandBlock&) = delete;
  ~StrandBlock() {
    if (!released_flag_) release();
  }

  // Posts the blocking handler. From a task on the strand, it runs as soon as the task suspends.
  template <class Executor>
  void post(const Executor& strand) {
    boost::asio::post(strand, [this, released = released_done_] {
      blocked_.set_value();
      released.wait();
    });
  }

  // From a thread outside the strand: waits until the handler holds the strand.
  void wait_blocked() { blocked_done_.wait(); }

  void release() {
    released_flag_ = true;
    released_.set_value();
  }

 private:
  std::promise<void> blocked_;
  std::future<void> blocked_done_;
  std::promise<void> released_;
  std::shared_future<void> released_done_;
  bool released_flag_ = false;
};

}  // namespace quillmere::test
