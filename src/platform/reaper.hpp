#pragma once
// Waits for the child processes that run on by themselves (an opener, a notifier), so that none
// stays behind as a zombie. One thread, started with the first child, waits for them all and
// ends when the reaper goes; that end does not wait for children still running (once this
// process has ended, the system reaps them).

#include <sys/types.h>

#include <functional>
#include <memory>

namespace quillmere::reaper {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs on the reaper's thread with the child's wait status once it has been reaped.
  using Ended = std::function<void(int wait_status)>;

  // Reaps `pid`, a child of this process that nothing else waits for, once it has ended, then
  // runs `ended` (not for a child still running when the reaper goes). Any thread.
  void adopt(pid_t pid, Ended ended = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::reaper
