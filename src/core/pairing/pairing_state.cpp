/*
 * Pairing starts are settled here by comparing the caller's instant with stored deadlines, so
 * windows, lock-outs and blocks run out without a timer and are tidied on a later call. A number
 * start goes through try_begin and a QR start through try_begin_qr. Begun moves the phase off
 * Idle, and finish or finish_quietly moves it back. Wrong QR secrets and failed attempts feed the
 * same failure record, while knocks are counted per address in a table of their own.
 */
#include "core/pairing/pairing_state.hpp"

#include <utility>

#include "proto/qr.hpp"

namespace quillmere::pairing_state {

namespace {

// now + length, held at the clock's last instant rather than overflowing; a length below zero
// counts as zero.
Instant later(Instant now, Clock::duration length) {
  if (length <= Clock::duration::zero()) return now;
  // The subtraction cannot overflow because length is positive here, whereas now + length could.
  if (now > Instant::max() - length) return Instant::max();
  return now + length;
}

// How long ago `then` was; zero when it is not in the past.
Clock::duration age(Instant then, Instant now) {
  return now > then ? now - then : Clock::duration::zero();
}

// The end instant is outside the span: a window of 120 s opened at 0 s is closed at 120 s exactly.
bool holds(const std::optional<Instant>& until, Instant now) { return until && now < *until; }

bool secrets_match(const Secret& a, const Secret& b) { return pairing::bytes_match(a, b); }

void close_both(Inner& in) {
  in.qr.reset();
  in.number_until.reset();
}

}  // namespace

// Only the sending half of the channel is kept; receivers are made on demand by preempted().
PairingGate::PairingGate(Clock::duration lockout)
    : preempt_(rt::watch::channel<std::uint64_t>(0).first), lockout_(lockout) {}

void PairingGate::open_number(Clock::duration length, Instant now) {
  std::lock_guard lock(mutex_);
  inner_.number_until = later(now, length);
  inner_.outdated_noted = false;
}

void PairingGate::close_number() {
  std::lock_guard lock(mutex_);
  inner_.number_until.reset();
}

bool PairingGate::number_open(Instant now) const {
  std::lock_guard lock(mutex_);
  return holds(inner_.number_until, now);
}

Secret PairingGate::open_qr(Clock::duration length, Instant now) {
  Secret secret = qr::random_secret();
  std::lock_guard lock(mutex_);
  inner_.qr = QrWindow{secret, later(now, length)};
  return secret;
}

void PairingGate::close_qr() {
  std::lock_guard lock(mutex_);
  close_both(inner_);
}

void PairingGate::close_qr_if(const Secret& secret) {
  std::lock_guard lock(mutex_);
  if (inner_.qr && secrets_match(inner_.qr->secret, secret)) close_both(inner_);
}

BeginResult PairingGate::try_begin(Instant now, rt::watch::Receiver<std::uint64_t>& preempted) {
  std::lock_guard lock(mutex_);
  // The window is checked first, so a closed window answers Closed even during a lock-out or a
  // running attempt.
  if (!holds(inner_.number_until, now)) return BeginResult::Closed;
  if (holds(inner_.locked_until, now)) return BeginResult::LockedOut;
  inner_.locked_until.reset();
  if (inner_.phase != Phase::Idle) return BeginResult::Busy;
  inner_.phase = Phase::NumberBegun;
  (void)preempted.borrow_and_update();  // the watch's lock, after the gate's
  return BeginResult::Begun;
}

BeginResult PairingGate::try_begin_qr(const Secret& secret, Instant now) {
  std::lock_guard lock(mutex_);
  if (!inner_.qr || now >= inner_.qr->until) {
    inner_.qr.reset();
    return BeginResult::Closed;
  }
  // This comes before the phase check, so a wrong secret counts as a failure even while another
  // attempt runs.
  if (!secrets_match(inner_.qr->secret, secret)) {
    if (holds(inner_.locked_until, now)) return BeginResult::LockedOut;
    inner_.locked_until.reset();
    count_failure(now);
    return BeginResult::Closed;
  }
  switch (inner_.phase) {
    case Phase::Idle:
      // Clearing the QR window makes the secret single-use. An unexpired locked_until stays, so
      // number starts remain locked out.
      close_both(inner_);
      inner_.phase = Phase::QrBegun;
      return BeginResult::Begun;
    case Phase::NumberBegun:
      // The QR window stays open, so the same secret can begin once the number attempt has ended.
      inner_.number_until.reset();
      return BeginResult::Busy;
    case Phase::NumberVerified:
    case Phase::QrBegun:
      break;
  }
  return BeginResult::Busy;
}

void PairingGate::number_verified() {
  std::lock_guard lock(mutex_);
  if (inner_.phase == Phase::NumberBegun) inner_.phase = Phase::NumberVerified;
}

bool PairingGate::preempt_number() {
  std::lock_guard lock(mutex_);
  if (inner_.phase != Phase::NumberBegun) return false;
  preempt_.modify([](std::uint64_t& count) {
    ++count;
    return true;
  });
  return true;
}

rt::watch::Receiver<std::uint64_t> PairingGate::preempted() const {
  std::lock_guard lock(mutex_);
  return preempt_.subscribe();
}

void PairingGate::finish(bool success, Instant now) {
  std::lock_guard lock(mutex_);
  inner_.phase = Phase::Idle;
  // Success leaves earlier failures on record, and they count until they age out.
  if (success) {
    close_both(inner_);
  } else {
    count_failure(now);
  }
}

void PairingGate::finish_quietly() {
  std::lock_guard lock(mutex_);
  inner_.phase = Phase::Idle;
}

bool PairingGate::is_busy() const {
  std::lock_guard lock(mutex_);
  return inner_.phase != Phase::Idle;
}

// Called with the mutex held. Failures exactly `lockout_` old still count; the fifth within
// that span locks pairing out and starts the count afresh.
void PairingGate::count_failure(Instant now) {
  auto& failures = inner_.failures;
  while (!failures.empty() && age(failures.front(), now) > lockout_) failures.pop_front();
  failures.push_back(now);
  if (failures.size() >= kFailureLimit) {
    // Without this, failures at the same instant as the fifth would be exactly lockout_ old when
    // the lock ends and would still count.
    failures.clear();
    inner_.locked_until = later(now, lockout_);
  }
}

bool PairingGate::knock_allowed(const Address& address, Instant now) {
  std::lock_guard lock(mutex_);
  auto& table = inner_.knocks;
  // Forget addresses that are not blocked and have been quiet for longer than the window.
  std::erase_if(table, [&](const auto& item) {
    const Knocks& k = item.second;
    return !holds(k.blocked_until, now) && age(k.last, now) > kKnockWindow;
  });
  if (table.size() >= kMaxKnockAddresses && !table.contains(address)) {
    // Make room by dropping the unblocked address with the oldest knock; when every address
    // carries a block (running or run out), the newcomer is refused and not recorded.
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      // This tests for a stored block, not a running one, so an expired block keeps its place
      // until the sweep above removes it or the address knocks again.
      if (it->second.blocked_until) continue;
      if (oldest == table.end() || it->second.last < oldest->second.last) oldest = it;
    }
    if (oldest == table.end()) return false;
    table.erase(oldest);
  }
  Knocks& k = table.try_emplace(address, Knocks{{}, now, std::nullopt}).first->second;
  // Set even for knocks refused below, so a blocked address that keeps knocking stays in the
  // table, though its block is not extended.
  k.last = now;
  if (holds(k.blocked_until, now)) return false;
  k.blocked_until.reset();
  while (!k.times.empty() && age(k.times.front(), now) > kKnockWindow) k.times.pop_front();
  k.times.push_back(now);
  // The new knock is already in the list: after knocks at 0, 1, 2, 3 and 4 s, one at 10 s makes
  // six, and the address is blocked until 70 s.
  if (k.times.size() <= kKnockLimit) return true;
  k.times.clear();
  k.blocked_until = later(now, kKnockBlock);
  return false;
}

bool PairingGate::knock_blocked(const Address& address, Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.knocks.find(address);
  return it != inner_.knocks.end() && holds(it->second.blocked_until, now);
}

bool PairingGate::note_outdated() {
  std::lock_guard lock(mutex_);
  // The exchange sets the flag and yields its old value, so one caller per open_number gets true.
  return !std::exchange(inner_.outdated_noted, true);
}

}  // namespace quillmere::pairing_state
