// The reaper on pidfds: its thread polls one descriptor per child (readable once the child has
// ended) and an eventfd that wakes it for a new child or its end.

#include "platform/reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::reaper {
namespace {

// A descriptor that becomes readable once the child has ended; -1 when the kernel gives none.
// Through syscall(): the pidfd_open of glibc 2.36's header lacks C linkage in C++.
int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Child {
  pid_t pid;
  int fd;  // -1 where no pidfd could be had: tried without waiting at every wake
  Reaper::Ended ended;
};

// Reaps the child when it has ended, telling its `ended` when `tell`; true when it is gone.
bool reaped(const Child& child, bool tell = true) {
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;  // still running
  if (child.fd >= 0) close(child.fd);
  if (tell && got == child.pid && child.ended) child.ended(status);
  return true;
}

}  // namespace

struct Reaper::Impl {
  std::mutex lock;
  std::vector<Child> adopted;  // handed over, not yet watched (fd unset); under lock
  bool ending = false;         // under lock
  int wake = -1;
  std::thread thread;

  void nudge() const {
    const std::uint64_t one = 1;
    while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void run() {
    std::vector<Child> children;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard hold(lock);
        if (ending) break;
        for (Child& child : adopted) {
          child.fd = pidfd_of(child.pid);
          children.push_back(std::move(child));
        }
        adopted.clear();
      }
      std::erase_if(children, [](const Child& child) { return child.fd < 0 && reaped(child); });
      polled.assign(1, pollfd{wake, POLLIN, 0});
      for (const Child& child : children) polled.push_back(pollfd{child.fd, POLLIN, 0});  // a -1 is skipped
      if (poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)read(wake, &count, sizeof count);
      }
      for (std::size_t i = children.size(); i-- > 0;) {
        if (polled[i + 1].revents != 0 && reaped(children[i])) {
          children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // Those that ended are reaped untold: whoever was to hear of it may be ending too.
    for (const Child& child : children) {
      if (!reaped(child, false) && child.fd >= 0) close(child.fd);
    }
  }
};

Reaper::Reaper() : impl_(std::make_unique<Impl>()) {}

Reaper::~Reaper() {
  {
    std::lock_guard hold(impl_->lock);
    impl_->ending = true;
  }
  if (impl_->thread.joinable()) {
    impl_->nudge();
    impl_->thread.join();
  }
  if (impl_->wake >= 0) close(impl_->wake);
}

void Reaper::adopt(pid_t pid, Ended ended) {
  std::lock_guard hold(impl_->lock);
  if (!impl_->thread.joinable()) {
    impl_->wake = eventfd(0, EFD_CLOEXEC);
    if (impl_->wake < 0) {
      std::perror("reaper: eventfd");
      std::abort();
    }
    try {
      impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  impl_->adopted.push_back(Child{pid, -1, std::move(ended)});
  impl_->nudge();
}

}  // namespace quillmere::reaper
