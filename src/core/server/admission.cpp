#include "core/server/admission.hpp"

#include <variant>

#include "core/server/shared.hpp"
#include "core/state/identity.hpp"

namespace quillmere::server {

namespace {

// One fewer, stopping at 0.
void decrement(std::size_t& count) {
  if (count > 0) --count;
}

}  // namespace

PendingPermit::PendingPermit(std::shared_ptr<Shared> shared, bool direct, std::optional<asio::ip::address> peer)
    : shared_(std::move(shared)), direct_(direct), peer_(std::move(peer)) {}

PendingPermit::PendingPermit(PendingPermit&& other) noexcept
    : confirm_(std::move(other.confirm_)),
      shared_(std::move(other.shared_)),
      direct_(other.direct_),
      peer_(std::move(other.peer_)) {}

PendingPermit::~PendingPermit() { give_back(); }

PendingPermit PendingPermit::for_session(std::string name) && {
  confirm_ = std::move(name);
  return std::move(*this);
}

void PendingPermit::authenticated() && {
  if (shared_ && confirm_) (void)shared_->confirms.try_send(std::move(*confirm_));
  give_back();
}

void PendingPermit::give_back() {
  if (!shared_) return;
  // Released after the lock: this may be the last holder of the state.
  const std::shared_ptr<Shared> shared = std::move(shared_);
  shared->pending.with([this](Pending& p) {
    if (direct_) {
      decrement(p.direct);
    } else if (!peer_) {
      decrement(p.relay);
    } else {
      decrement(p.total);
      if (auto it = p.per_address.find(*peer_); it != p.per_address.end()) {
        decrement(it->second);
        if (it->second == 0) p.per_address.erase(it);
      }
    }
  });
}

std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const asio::ip::address& peer) {
  const bool admitted = shared->pending.with([&](Pending& p) {
    const auto it = p.per_address.find(peer);
    const std::size_t from_peer = it == p.per_address.end() ? 0 : it->second;
    if (p.total >= shared->config.pending_total || from_peer >= shared->config.pending_per_ip) return false;
    ++p.total;
    ++p.per_address[peer];
    return true;
  });
  if (!admitted) return std::nullopt;
  return PendingPermit(shared, false, peer);
}

std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>& shared) {
  if (*shared->shutdown.borrow()) return std::nullopt;
  if (!std::holds_alternative<direct::DirectStatus::Open>(shared->direct_status.borrow()->state)) {
    return std::nullopt;
  }
  const auto now = rdp::OpenWindow::Clock::now();
  const bool admitted = shared->pending.with([&](Pending& p) {
    if (p.direct >= shared->config.direct_pending) return false;
    const bool in_window = shared->direct_window.with(
        [&](rdp::OpenWindow& window) { return window.allow(now, shared->config.direct_per_minute); });
    if (!in_window) return false;
    ++p.direct;
    return true;
  });
  if (!admitted) return std::nullopt;
  return PendingPermit(shared, true, std::nullopt);
}

std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>& shared) {
  if (*shared->shutdown.borrow()) return std::nullopt;
  {
    const auto store = shared->store->lock();
    if (!store->settings().allow_remote || !store->relay_key()) return std::nullopt;
  }
  const bool admitted = shared->pending.with([&](Pending& p) {
    if (p.relay >= shared->config.relay_pending) return false;
    ++p.relay;
    return true;
  });
  if (!admitted) return std::nullopt;
  return PendingPermit(shared, false, std::nullopt);
}

}  // namespace quillmere::server
