#pragma once
// The plumbing of the ends (senders, receivers) of the rt channels. An end holds a share of its
// channel's state, and its last act is to tell the state that it is gone, so that the other side
// sees it: `Leave(State&)`, the end's own function. A share runs it exactly once: when the end is
// destroyed, assigned over or leaves early, never for an end that was moved from.

#include <memory>
#include <mutex>
#include <utility>

namespace quillmere::rt::handle {

// The share of a move-only end.
template <class State, auto Leave>
class Share {
 public:
  explicit Share(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
  Share(Share&&) noexcept = default;
  Share& operator=(Share&& other) noexcept {
    if (this != &other) {
      leave();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Share() { leave(); }

  State* operator->() const noexcept { return s_.get(); }
  State* get() const noexcept { return s_.get(); }
  // The state itself, for a new end of the same channel.
  const std::shared_ptr<State>& shared() const noexcept { return s_; }

  // Leaves now; the share is empty afterwards.
  void leave() {
    if (!s_) return;
    Leave(*s_);
    s_.reset();
  }

 private:
  std::shared_ptr<State> s_;
};

// The leaving of the only sender, for a state that records it in `sender_alive`: it wakes the
// waiters, who then see the channel closed.
template <class State>
void leave_sole_sender(State& s) {
  std::unique_lock lock(s.mutex);
  s.sender_alive = false;
  s.wake_all(lock);
}

template <class State>
using SoleSenderShare = Share<State, &leave_sole_sender<State>>;

// A sender's leaving, for a state that counts its senders in `senders`: the last one to go wakes
// the waiters, who then see the channel closed.
template <class State>
void leave_sender(State& s) {
  std::unique_lock lock(s.mutex);
  if (--s.senders == 0) s.wake_all(lock);
}

// The share of a sender that can be copied, of a state that counts its senders: a copy counts
// itself in.
template <class State>
class SenderShare : public Share<State, &leave_sender<State>> {
  using Base = Share<State, &leave_sender<State>>;

 public:
  using Base::Base;
  SenderShare(const SenderShare& other) : Base(other.shared()) {
    std::lock_guard lock(other->mutex);
    ++other->senders;
  }
  SenderShare(SenderShare&&) noexcept = default;
  SenderShare& operator=(SenderShare other) noexcept {
    Base::operator=(std::move(other));
    return *this;
  }
};

}  // namespace quillmere::rt::handle
