#include "core/server/admission.hpp"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "base/log.hpp"
#include "core/server/shared.hpp"
#include "core/state/identity.hpp"

namespace quillmere::server {

namespace {

using LocalSlots = std::map<std::uint64_t, LocalSlot>;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("quillmere_core::server");
  return l;
}

// One fewer, stopping at 0.
void decrement(std::size_t& count) {
  if (count > 0) --count;
}

// The slot a new connection from `peer` takes when the local slots are full: the oldest of
// those whose peer has sent nothing, among `peer`'s own when it holds its share (so that no
// address ever holds more), else of the address that holds the most (so that a flood from a few
// addresses gives way before a phone that holds one). The end when there is none.
LocalSlots::iterator slot_to_take(Pending& p, const asio::ip::address& peer, bool peer_full) {
  auto chosen = p.local.end();
  std::size_t chosen_holds = 0;
  for (auto it = p.local.begin(); it != p.local.end(); ++it) {  // oldest first: a tie keeps the older
    const LocalSlot& slot = it->second;
    if (slot.spoke || (peer_full && slot.peer != peer)) continue;
    if (const std::size_t holds = p.from(slot.peer); holds > chosen_holds) {
      chosen = it;
      chosen_holds = holds;
    }
  }
  return chosen;
}

}  // namespace

std::string way_in(ConnKind kind, const std::optional<asio::ip::address>& peer) {
  switch (kind) {
    case ConnKind::Lan:
      return peer ? "집 안, " + peer->to_string() : "집 안";
    case ConnKind::Relay:
      return "집 밖, 중계";
    case ConnKind::Direct:
      return "집 밖, 직접";
  }
  return {};
}

PendingPermit::PendingPermit(std::shared_ptr<Shared> shared, Kind kind) : shared_(std::move(shared)), kind_(kind) {}

PendingPermit::PendingPermit(PendingPermit&& other) noexcept
    : confirm_(std::move(other.confirm_)),
      shared_(std::move(other.shared_)),
      kind_(other.kind_),
      peer_(std::move(other.peer_)),
      number_(other.number_),
      taken_(std::move(other.taken_)) {}

PendingPermit::~PendingPermit() { give_back(); }

PendingPermit PendingPermit::for_session(std::string name) && {
  confirm_ = std::move(name);
  return std::move(*this);
}

void PendingPermit::authenticated() && {
  if (shared_ && confirm_) (void)shared_->confirms.try_send(std::move(*confirm_));
  give_back();
}

Status<Taken> PendingPermit::spoke() {
  if (kind_ != Kind::Local) return Unit{};
  const bool held = shared_ && shared_->pending.with([this](Pending& p) {
    const auto it = p.local.find(number_);
    if (it == p.local.end()) return false;
    it->second.spoke = true;
    return true;
  });
  if (!held) return Err(Taken{});
  return Unit{};
}

void PendingPermit::give_back() {
  if (!shared_) return;
  // Released after the lock: this may be the last holder of the state. So is the slot, whose
  // sender wakes this permit's own receiver.
  const std::shared_ptr<Shared> shared = std::move(shared_);
  std::optional<LocalSlot> mine;
  shared->pending.with([&](Pending& p) {
    switch (kind_) {
      case Kind::Direct:
        decrement(p.direct);
        break;
      case Kind::Relay:
        decrement(p.relay);
        break;
      case Kind::Local:
        // A slot that was taken is gone already.
        if (auto it = p.local.find(number_); it != p.local.end()) {
          mine.emplace(std::move(it->second));
          p.local.erase(it);
        }
        break;
    }
  });
}

std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const asio::ip::address& peer) {
  auto [taken_sender, taken_receiver] = rt::oneshot::channel<Unit>();
  std::optional<LocalSlot> taken;  // told after the lock
  const std::optional<std::uint64_t> number = shared->pending.with([&](Pending& p) -> std::optional<std::uint64_t> {
    const bool peer_full = p.from(peer) >= shared->config.pending_per_ip;
    if (peer_full || p.local.size() >= shared->config.pending_total) {
      const auto it = slot_to_take(p, peer, peer_full);
      if (it == p.local.end()) return std::nullopt;
      taken.emplace(std::move(it->second));
      p.local.erase(it);
    }
    const std::uint64_t n = p.next_local++;
    p.local.emplace(n, LocalSlot{peer, false, std::move(taken_sender)});
    return n;
  });
  if (!number) {
    shared->log_refusal(*logger(), "pending limit",
                        fmt::format("인증 전 연결이 너무 많아 {} 연결을 닫습니다", peer.to_string()));
    return std::nullopt;
  }
  if (taken) {
    logger()->debug("인증 전 연결이 가득 차서 아무것도 보내지 않은 {} 연결을 닫고 {} 연결을 받습니다",
                    taken->peer.to_string(), peer.to_string());
    (void)std::move(taken->taken).send(Unit{});
  }
  PendingPermit permit(shared, PendingPermit::Kind::Local);
  permit.peer_ = peer;
  permit.number_ = *number;
  permit.taken_.emplace(std::move(taken_receiver));
  return permit;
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
  if (!admitted) {
    shared->log_refusal(*logger(), "direct limit", "집 밖에서 직접 오는 연결이 너무 많아 닫습니다");
    return std::nullopt;
  }
  return PendingPermit(shared, PendingPermit::Kind::Direct);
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
  if (!admitted) {
    shared->log_refusal(*logger(), "relay limit", "중계로 오는 인증 전 연결이 너무 많아 닫습니다");
    return std::nullopt;
  }
  return PendingPermit(shared, PendingPermit::Kind::Relay);
}

}  // namespace quillmere::server
