#pragma once
// The desktop application's own threads (the system checks, the tickers, the folder probe):
// each runs one piece of work, and the set joins them all when it closes at quit. Work that waits
// takes the set's stop token and ends once the set asks it to stop; blocking work that cannot
// look at it must end by itself.

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillmere::workers {

using Work = std::function<void(std::stop_token)>;

class Workers {
 public:
  Workers() = default;
  ~Workers();  // close()
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on a thread of its own, from any thread; once the set is closed the work is
  // dropped and false returned. A thread that cannot be started aborts the process.
  bool spawn(Work work);
  // Asks every thread to stop, waits for each, and takes no more work.
  void close();

 private:
  struct Thread {
    std::thread thread;
    bool done = false;  // its work returned; under lock_
  };
  std::mutex lock_;
  std::stop_source stop_;
  std::list<Thread> threads_;  // under lock_
  bool closed_ = false;        // under lock_
};

// Waits for `pause` to pass: false, at once, when `stop` is asked for instead.
bool pause(std::stop_token stop, std::chrono::milliseconds pause);

}  // namespace quillmere::workers
