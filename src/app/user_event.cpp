/*
 * Delivers events while holding the mutex, so close waits for a running post, and deliver_ must
 * not re-enter the inbox.
 */
#include "app/user_event.hpp"

namespace quillmere::user_event {

bool Inbox::post(UserEvent event) {
  std::lock_guard guard(lock_);
  if (!open_) return false;
  deliver_(std::move(event));
  return true;
}

void Inbox::close() {
  std::lock_guard guard(lock_);
  open_ = false;
  deliver_ = nullptr;
}

}  // namespace quillmere::user_event
