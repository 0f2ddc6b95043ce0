/*
 * Runs each piece of work on its own thread and joins them all at close. spawn and close use the
 * list, the closed flag and the stop source under one lock, which a thread also takes to mark
 * itself done once its work returns.
 */
#include "app/workers.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace quillmere::workers {

Workers::~Workers() { close(); }

bool Workers::spawn(Work work) {
  std::lock_guard hold(lock_);
  if (closed_) return false;
  // Threads whose work has returned are joined here, at once, so that the list does not grow.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = threads_.erase(it);
  }
  // List nodes keep their address, even when close splices them away, so the thread may hold a
  // reference to its slot.
  Thread& slot = threads_.emplace_back();
  try {
    slot.thread = std::thread([this, &slot, work = std::move(work), stop = stop_.get_token()] {
      work(stop);
      std::lock_guard done(lock_);
      slot.done = true;
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return true;
}

void Workers::close() {
  std::list<Thread> running;
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    stop_.request_stop();
    running.splice(running.end(), threads_);
  }
  // Joined without the lock, since a finishing thread needs it to set `done`.
  for (Thread& t : running) t.thread.join();
}

bool pause(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock hold(lock);
  // Nothing notifies `woken`; only the stop token or the timeout ends the wait.
  return !woken.wait_for(hold, stop, pause, [&stop] { return stop.stop_requested(); });
}

}  // namespace quillmere::workers
