#pragma once
// The pairing gate: the one object that decides whether a phone may start pairing now. It holds
// the number-pairing window, the QR-pairing window with its secret, the phase of the one attempt
// that may run on the computer at a time, the failure record with its lock-out, and the knock
// table that limits pairing starts against a closed number window per address. It also carries
// the pre-emption signal by which a QR pairing makes an unverified number pairing give way.
//
// A pure state machine behind one mutex: every operation takes the lock once, waits for nothing
// else, and is given the current instant by its caller. It logs nothing and sends nothing.
// Lock order: the gate's mutex before the pre-emption watch's own lock.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "proto/pairing.hpp"

namespace quillmere::pairing_state {

using Clock = rt::time::Clock;
using Instant = Clock::time_point;
using Address = boost::asio::ip::address;
using Secret = pairing::Bytes16;

// Failed attempts within the lock-out duration that lock pairing out for that duration.
inline constexpr std::size_t kFailureLimit = 5;
// Pairing starts against a closed number window allowed per address within kKnockWindow; the
// next one blocks the address for kKnockBlock.
inline constexpr std::size_t kKnockLimit = 5;
inline constexpr Clock::duration kKnockWindow = std::chrono::seconds(60);
inline constexpr Clock::duration kKnockBlock = std::chrono::seconds(60);
inline constexpr std::size_t kMaxKnockAddresses = 256;

// The answer to a pairing start. Whoever gets Begun owns the attempt and ends it exactly once,
// with finish or finish_quietly.
enum class BeginResult : std::uint8_t {
  Busy = 0,       // another attempt is running
  LockedOut = 1,  // too many failures lately
  Closed = 2,     // the window is not open (for a QR start also: the secret is wrong)
  Begun = 255,
};

// The running attempt, for the whole computer.
enum class Phase : std::uint8_t {
  NumberBegun = 0,     // a number pairing has begun
  NumberVerified = 1,  // its PIN matched; the user's confirmation is pending
  QrBegun = 2,
  Idle = 255,
};

// The knocks of one address.
struct Knocks {
  std::deque<Instant> times;  // within the last kKnockWindow, oldest first
  Instant last;               // the latest knock, refused or not
  std::optional<Instant> blocked_until;
};

// The open QR window and the secret its code carries.
struct QrWindow {
  Secret secret{};
  Instant until;
};

// Everything the gate's mutex guards.
struct Inner {
  std::deque<Instant> failures;  // recent failed attempts, oldest first
  std::optional<Instant> locked_until;
  std::optional<Instant> number_until;  // none: the number window is closed
  std::optional<QrWindow> qr;           // none: the QR window is closed
  std::unordered_map<Address, Knocks> knocks;
  bool outdated_noted = false;  // the desktop was told of a too-old phone app in this window
  Phase phase = Phase::Idle;
};

class PairingGate {
 public:
  // `lockout`: how far back failures count, and how long a lock-out lasts.
  explicit PairingGate(Clock::duration lockout);
  PairingGate(const PairingGate&) = delete;
  PairingGate& operator=(const PairingGate&) = delete;

  // Opens the number window for `length` from now, replacing any earlier one.
  void open_number(Clock::duration length, Instant now);
  void close_number();
  // Whether the number window is open at `now`.
  bool number_open(Instant now) const;

  // Opens the QR window for `length` from now with a fresh random secret, which it returns;
  // replaces any earlier QR window. The number window and the phase are left alone.
  Secret open_qr(Clock::duration length, Instant now);
  // Closes both windows.
  void close_qr();
  // Closes both windows if the QR window is open with this secret.
  void close_qr_if(const Secret& secret);

  // Begins a number pairing. On Begun, `preempted` (the caller's receiver) is marked as having
  // seen the current pre-emption count under the gate's lock, so that exactly the pre-emptions
  // of this attempt count as changes, even one that comes straight after the begin.
  BeginResult try_begin(Instant now, rt::watch::Receiver<std::uint64_t>& preempted);
  // Begins a QR pairing with the secret the phone read. A wrong secret counts as a failure; the
  // right one is accepted even during a lock-out and closes both windows. The right secret while
  // a number pairing is begun closes the number window and answers Busy, so the caller can
  // pre-empt that pairing and try again.
  BeginResult try_begin_qr(const Secret& secret, Instant now);

  // A begun number pairing's PIN matched.
  void number_verified();
  // Signals the pre-emption when a number pairing is begun and not verified; says whether it
  // did. The phase is left alone: the owner of that attempt steps aside with finish_quietly.
  bool preempt_number();
  // A receiver that has seen the current pre-emption count: only later pre-emptions change it.
  rt::watch::Receiver<std::uint64_t> preempted() const;

  // Ends the running attempt. Success closes both windows; a failure is counted.
  void finish(bool success, Instant now);
  // Ends the running attempt without touching the windows or the failures.
  void finish_quietly();
  bool is_busy() const;

  // Records a pairing start against a closed number window from `address` and says whether it
  // is within the limit.
  bool knock_allowed(const Address& address, Instant now);
  // Whether `address` is blocked now; records nothing.
  bool knock_blocked(const Address& address, Instant now) const;

  // True the first time it is asked in each number window.
  bool note_outdated();

  Clock::duration lockout() const { return lockout_; }

 private:
  void count_failure(Instant now);

  mutable std::mutex mutex_;
  Inner inner_;
  rt::watch::Sender<std::uint64_t> preempt_;  // the number of pre-emptions so far
  const Clock::duration lockout_;
};

}  // namespace quillmere::pairing_state
