#include "core/pairing/pairing_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::pairing_state {

// For readable failures.
void PrintTo(BeginResult r, std::ostream* out) {
  switch (r) {
    case BeginResult::Busy: *out << "Busy"; return;
    case BeginResult::LockedOut: *out << "LockedOut"; return;
    case BeginResult::Closed: *out << "Closed"; return;
    case BeginResult::Begun: *out << "Begun"; return;
  }
  *out << static_cast<int>(r);
}

namespace {

using namespace std::chrono_literals;

constexpr auto kLockout = 600s;
constexpr auto kWindow = 120s;
// An arbitrary starting instant; every test counts from it.
const Instant kStart = Instant{} + 1000h;

Instant at(Clock::duration offset) { return kStart + offset; }

Address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// The i-th of many distinct addresses.
Address nth_address(unsigned i) {
  return ip("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
}

// A number start by a session whose pre-emption receiver is fresh.
BeginResult begin(PairingGate& g, Instant now) {
  auto preempted = g.preempted();
  return g.try_begin(now, preempted);
}

Secret other_than(Secret s) {
  s[0] ^= 0xff;
  return s;
}

class GateTest : public ::testing::Test {
 protected:
  // One number attempt that begins at `when` and fails there.
  void fail_number_attempt(PairingGate& g, Instant when) {
    g.open_number(kWindow, when);
    ASSERT_EQ(begin(g, when), BeginResult::Begun);
    g.finish(false, when);
  }
  void fail_number_attempt(Instant when) { fail_number_attempt(gate, when); }

  PairingGate gate{kLockout};
};

TEST_F(GateTest, NewGateIsClosedAndIdle) {
  EXPECT_EQ(begin(gate, at(0s)), BeginResult::Closed);
  EXPECT_EQ(gate.try_begin_qr(Secret{}, at(0s)), BeginResult::Closed);
  EXPECT_FALSE(gate.is_busy());
  EXPECT_FALSE(gate.preempt_number());
  EXPECT_EQ(gate.lockout(), kLockout);
}

TEST_F(GateTest, NumberWindowOpensClosesAndEndsByTime) {
  struct Case {
    std::string name;
    void (*change)(PairingGate&);  // after open_number(120 s) at 0 s
    Clock::duration asked_at;
    BeginResult expected;
  };
  auto none = [](PairingGate&) {};
  const std::vector<Case> cases = {
      {"at the opening", none, 0s, BeginResult::Begun},
      {"just before the end", none, kWindow - 1ns, BeginResult::Begun},
      {"at the end", none, kWindow, BeginResult::Closed},
      {"long after", none, 1h, BeginResult::Closed},
      {"closed", [](PairingGate& g) { g.close_number(); }, 1s, BeginResult::Closed},
      {"closed with the QR window", [](PairingGate& g) { g.close_qr(); }, 1s,
       BeginResult::Closed},
      {"a shorter window replaces it", [](PairingGate& g) { g.open_number(5s, at(10s)); }, 16s,
       BeginResult::Closed},
      {"a later window replaces it", [](PairingGate& g) { g.open_number(kWindow, at(100s)); },
       200s, BeginResult::Begun},
      {"a QR window leaves it open", [](PairingGate& g) { g.open_qr(1s, at(0s)); }, 10s,
       BeginResult::Begun},
  };
  for (const auto& c : cases) {
    PairingGate g{kLockout};
    g.open_number(kWindow, at(0s));
    c.change(g);
    EXPECT_EQ(g.number_open(at(c.asked_at)), c.expected == BeginResult::Begun) << c.name;
    EXPECT_EQ(begin(g, at(c.asked_at)), c.expected) << c.name;
  }
}

TEST_F(GateTest, AHugeWindowStaysOpenInsteadOfOverflowing) {
  gate.open_number(Clock::duration::max(), at(0s));
  EXPECT_EQ(begin(gate, at(1000h)), BeginResult::Begun);
}

TEST_F(GateTest, OneAttemptAtATime) {
  gate.open_number(kWindow, at(0s));
  ASSERT_EQ(begin(gate, at(1s)), BeginResult::Begun);
  EXPECT_TRUE(gate.is_busy());
  EXPECT_EQ(begin(gate, at(2s)), BeginResult::Busy);
  gate.number_verified();
  EXPECT_EQ(begin(gate, at(3s)), BeginResult::Busy);

  gate.finish_quietly();
  EXPECT_FALSE(gate.is_busy());
  ASSERT_EQ(begin(gate, at(4s)), BeginResult::Begun);
  gate.finish(false, at(5s));
  EXPECT_FALSE(gate.is_busy());
  EXPECT_EQ(begin(gate, at(6s)), BeginResult::Begun);

  // A QR attempt holds the computer too, also against a number window opened after it began.
  gate.finish_quietly();
  Secret secret = gate.open_qr(kWindow, at(7s));
  ASSERT_EQ(gate.try_begin_qr(secret, at(7s)), BeginResult::Begun);
  gate.open_number(kWindow, at(8s));
  EXPECT_EQ(begin(gate, at(8s)), BeginResult::Busy);
  EXPECT_EQ(gate.try_begin_qr(gate.open_qr(kWindow, at(9s)), at(9s)), BeginResult::Busy);
  gate.number_verified();  // not a number attempt: nothing changes
  gate.finish_quietly();
  EXPECT_EQ(begin(gate, at(10s)), BeginResult::Begun);
}

TEST_F(GateTest, RacingStartsBeginOnce) {
  gate.open_number(kWindow, at(0s));
  std::atomic<int> begun = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 1000; ++n) {
        if (begin(gate, at(1s)) == BeginResult::Begun) ++begun;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(begun, 1);
}

TEST_F(GateTest, FiveFailuresWithinTheLockoutLockPairingOut) {
  struct Case {
    std::string name;
    std::vector<Clock::duration> failures;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"four", {0s, 1s, 2s, 3s}, false},
      {"five together", {0s, 1s, 2s, 3s, 4s}, true},
      {"the oldest exactly the lock-out old", {0s, 150s, 300s, 450s, kLockout}, true},
      {"the oldest just older", {0s, 150s, 300s, 450s, kLockout + 1ns}, false},
      {"spread out", {0s, 200s, 400s, 601s, 801s, 1002s, 1203s}, false},
      {"four after older ones ran out", {0s, 200s, 400s, 1001s, 1002s, 1003s, 1004s}, false},
      {"five after older ones ran out", {0s, 200s, 400s, 1001s, 1002s, 1003s, 1004s, 1005s},
       true},
  };
  for (const auto& c : cases) {
    PairingGate g{kLockout};
    for (auto f : c.failures) fail_number_attempt(g, at(f));
    g.open_number(kWindow, at(c.failures.back()));
    EXPECT_EQ(begin(g, at(c.failures.back())),
              c.locked ? BeginResult::LockedOut : BeginResult::Begun)
        << c.name;
  }
}

TEST_F(GateTest, LockoutLastsItsDurationAndCountingStartsAfresh) {
  constexpr auto lockout = 45s;  // the gate's own duration, not a fixed one
  PairingGate g{lockout};
  // Five failures at one instant: at the lock's end they are exactly the lock-out old, so they
  // would still count had the lock not emptied the record.
  for (int n = 0; n < 5; ++n) fail_number_attempt(g, at(4s));
  g.open_number(1h, at(4s));
  EXPECT_EQ(begin(g, at(4s + lockout - 1ns)), BeginResult::LockedOut);
  EXPECT_FALSE(g.is_busy());
  ASSERT_EQ(begin(g, at(4s + lockout)), BeginResult::Begun);
  g.finish(false, at(4s + lockout));

  // Four failures after the lock do not lock again; the fifth does.
  for (auto f : {50s, 51s, 52s}) fail_number_attempt(g, at(f));
  g.open_number(1h, at(53s));
  ASSERT_EQ(begin(g, at(53s)), BeginResult::Begun);
  g.finish(false, at(53s));
  EXPECT_EQ(begin(g, at(54s)), BeginResult::LockedOut);
}

TEST_F(GateTest, QuietEndsAndSuccessCountNoFailure) {
  for (int i = 0; i < 10; ++i) {
    gate.open_number(kWindow, at(1s * i));
    ASSERT_EQ(begin(gate, at(1s * i)), BeginResult::Begun);
    if (i % 2 == 0) {
      gate.finish_quietly();
    } else {
      gate.finish(true, at(1s * i));
    }
  }
  gate.open_number(kWindow, at(20s));
  EXPECT_EQ(begin(gate, at(20s)), BeginResult::Begun);
}

TEST_F(GateTest, SuccessClosesBothWindowsAQuietEndNeither) {
  gate.open_number(kWindow, at(0s));
  Secret secret = gate.open_qr(kWindow, at(0s));
  ASSERT_EQ(begin(gate, at(1s)), BeginResult::Begun);
  gate.finish_quietly();
  ASSERT_EQ(begin(gate, at(2s)), BeginResult::Begun);
  gate.finish(true, at(3s));
  EXPECT_EQ(begin(gate, at(4s)), BeginResult::Closed);
  EXPECT_EQ(gate.try_begin_qr(secret, at(4s)), BeginResult::Closed);
}

TEST_F(GateTest, QrStartNeedsTheSecretOfTheOpenWindow) {
  Secret first = gate.open_qr(kWindow, at(0s));
  Secret secret = gate.open_qr(kWindow, at(10s));
  EXPECT_NE(first, secret);
  EXPECT_EQ(gate.try_begin_qr(first, at(11s)), BeginResult::Closed);
  EXPECT_EQ(gate.try_begin_qr(other_than(secret), at(11s)), BeginResult::Closed);
  EXPECT_EQ(gate.try_begin_qr(secret, at(10s + kWindow)), BeginResult::Closed);

  // A new window has a new secret; the old one stays refused.
  Secret fresh = gate.open_qr(kWindow, at(200s));
  EXPECT_EQ(gate.try_begin_qr(secret, at(201s)), BeginResult::Closed);
  gate.open_number(kWindow, at(201s));
  ASSERT_EQ(gate.try_begin_qr(fresh, at(200s + kWindow - 1ns)), BeginResult::Begun);
  EXPECT_TRUE(gate.is_busy());

  // The secret is used up and the number window closed with it.
  gate.finish_quietly();
  EXPECT_EQ(gate.try_begin_qr(fresh, at(202s)), BeginResult::Closed);
  EXPECT_EQ(begin(gate, at(202s)), BeginResult::Closed);
}

TEST_F(GateTest, WrongQrSecretsCountAsFailures) {
  Secret secret = gate.open_qr(1h, at(0s));
  fail_number_attempt(at(1s));
  for (auto t : {2s, 3s, 4s, 5s}) {
    EXPECT_EQ(gate.try_begin_qr(other_than(secret), at(t)), BeginResult::Closed);
  }
  gate.open_number(kWindow, at(6s));
  EXPECT_EQ(begin(gate, at(6s)), BeginResult::LockedOut);

  // During the lock-out a wrong secret is answered as such and counts nothing...
  for (auto t : {7s, 8s, 9s, 10s}) {
    EXPECT_EQ(gate.try_begin_qr(other_than(secret), at(t)), BeginResult::LockedOut);
  }
  // ...and the right one still begins.
  ASSERT_EQ(gate.try_begin_qr(secret, at(11s)), BeginResult::Begun);
  gate.finish_quietly();

  // After the lock-out: had the four refused secrets counted, this failure would be the fifth.
  fail_number_attempt(at(5s + kLockout + 1s));
  gate.open_number(kWindow, at(5s + kLockout + 2s));
  EXPECT_EQ(begin(gate, at(5s + kLockout + 2s)), BeginResult::Begun);
}

TEST_F(GateTest, RightQrSecretDuringANumberAttempt) {
  // Begun, not verified: the number window closes so that no new number attempt can begin, and
  // the QR start can follow once the number attempt ends.
  gate.open_number(kWindow, at(0s));
  Secret secret = gate.open_qr(kWindow, at(0s));
  ASSERT_EQ(begin(gate, at(1s)), BeginResult::Begun);
  EXPECT_EQ(gate.try_begin_qr(secret, at(2s)), BeginResult::Busy);
  gate.finish_quietly();
  EXPECT_EQ(begin(gate, at(3s)), BeginResult::Closed);
  EXPECT_EQ(gate.try_begin_qr(secret, at(3s)), BeginResult::Begun);
  gate.finish_quietly();

  // Verified: nothing changes.
  gate.open_number(kWindow, at(10s));
  secret = gate.open_qr(kWindow, at(10s));
  ASSERT_EQ(begin(gate, at(11s)), BeginResult::Begun);
  gate.number_verified();
  EXPECT_EQ(gate.try_begin_qr(secret, at(12s)), BeginResult::Busy);
  gate.finish_quietly();
  EXPECT_EQ(begin(gate, at(13s)), BeginResult::Begun);
}

TEST_F(GateTest, ClosingTheQrWindow) {
  struct Case {
    std::string name;
    void (*close)(PairingGate&, const Secret& current, const Secret& earlier);
    bool closed;
  };
  const std::vector<Case> cases = {
      {"close_qr", [](PairingGate& g, const Secret&, const Secret&) { g.close_qr(); }, true},
      {"close_qr_if with its secret",
       [](PairingGate& g, const Secret& current, const Secret&) { g.close_qr_if(current); }, true},
      {"close_qr_if with an earlier window's secret",
       [](PairingGate& g, const Secret&, const Secret& earlier) { g.close_qr_if(earlier); }, false},
  };
  for (const auto& c : cases) {
    PairingGate g{kLockout};
    Secret earlier = g.open_qr(kWindow, at(0s));
    Secret current = g.open_qr(kWindow, at(1s));
    g.open_number(kWindow, at(1s));
    c.close(g, current, earlier);
    auto expected = c.closed ? BeginResult::Closed : BeginResult::Begun;
    EXPECT_EQ(begin(g, at(2s)), expected) << c.name;
    g.finish_quietly();
    EXPECT_EQ(g.try_begin_qr(current, at(2s)), expected) << c.name;
  }
}

TEST_F(GateTest, OutdatedAppNotedOncePerNumberWindow) {
  gate.open_number(kWindow, at(0s));
  EXPECT_TRUE(gate.note_outdated());
  EXPECT_FALSE(gate.note_outdated());
  gate.open_qr(kWindow, at(1s));
  EXPECT_FALSE(gate.note_outdated());
  gate.open_number(kWindow, at(2s));
  EXPECT_TRUE(gate.note_outdated());
  EXPECT_FALSE(gate.note_outdated());
}

// A knock script: each step knocks (or only asks knock_blocked) at an instant and expects an
// answer.
struct Step {
  Clock::duration t;
  std::string address;
  enum { Knock, Blocked } op;
  bool expected;
};

void run_script(PairingGate& g, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool got = s.op == Step::Knock ? g.knock_allowed(ip(s.address), at(s.t))
                                   : g.knock_blocked(ip(s.address), at(s.t));
    EXPECT_EQ(got, s.expected) << "step " << i << " at " << s.t.count() << " ns, " << s.address;
  }
}

TEST_F(GateTest, SixthKnockWithinAMinuteBlocksTheAddressForAMinute) {
  const std::string a = "192.168.1.20";
  const std::string b = "fd00::7";
  run_script(gate, {
                       {0s, a, Step::Knock, true},
                       {1s, a, Step::Knock, true},
                       {1s, a, Step::Blocked, false},  // asking records nothing
                       {1s, a, Step::Blocked, false},
                       {2s, a, Step::Knock, true},
                       {3s, a, Step::Knock, true},
                       {4s, b, Step::Knock, true},
                       {4s, a, Step::Knock, true},
                       {10s, a, Step::Knock, false},  // the sixth: blocked until 70 s
                       {10s, a, Step::Blocked, true},
                       {10s, b, Step::Blocked, false},
                       {11s, b, Step::Knock, true},
                       {40s, a, Step::Knock, false},  // refused, and the block is not moved
                       {70s - 1ns, a, Step::Blocked, true},
                       {70s, a, Step::Blocked, false},
                       {70s, a, Step::Knock, true},  // a fresh count
                       {71s, a, Step::Knock, true},
                       {72s, a, Step::Knock, true},
                       {73s, a, Step::Knock, true},
                       {74s, a, Step::Knock, true},
                       {75s, a, Step::Knock, false},
                   });
}

TEST_F(GateTest, KnocksOlderThanAMinuteNoLongerCount) {
  struct Case {
    std::string name;
    Clock::duration sixth;  // after knocks at 0, 1, 2, 3 and 4 s
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"within the minute", 30s, false},
      {"the first exactly a minute old", 60s, false},
      {"the first just older", 60s + 1ns, true},
      {"all older", 65s, true},
      {"long after", 1h, true},
  };
  for (const auto& c : cases) {
    PairingGate g{kLockout};
    for (auto t : {0s, 1s, 2s, 3s, 4s}) ASSERT_TRUE(g.knock_allowed(ip("10.1.1.1"), at(t)));
    EXPECT_EQ(g.knock_allowed(ip("10.1.1.1"), at(c.sixth)), c.allowed) << c.name;
  }
}

TEST_F(GateTest, FullKnockTableEvictsTheQuietestUnblockedAddress) {
  // The first address has used up its knocks; evicting it gives it a fresh count.
  const Address first = nth_address(0);
  for (auto t : {0s, 1s, 2s, 3s, 4s}) ASSERT_TRUE(gate.knock_allowed(first, at(t)));
  for (unsigned i = 1; i < kMaxKnockAddresses; ++i) {
    ASSERT_TRUE(gate.knock_allowed(nth_address(i), at(5s)));
  }
  ASSERT_TRUE(gate.knock_allowed(ip("192.168.9.9"), at(6s)));
  EXPECT_TRUE(gate.knock_allowed(first, at(7s)));

  // Quietness goes by the latest knock: an address that knocked first but also knocked again
  // since is kept, so its next knock is its sixth.
  PairingGate g{kLockout};
  for (auto t : {0s, 1s, 2s, 3s}) ASSERT_TRUE(g.knock_allowed(first, at(t)));
  for (unsigned i = 1; i < kMaxKnockAddresses; ++i) {
    ASSERT_TRUE(g.knock_allowed(nth_address(i), at(5s)));
  }
  ASSERT_TRUE(g.knock_allowed(first, at(6s)));
  ASSERT_TRUE(g.knock_allowed(ip("192.168.9.9"), at(7s)));
  EXPECT_FALSE(g.knock_allowed(first, at(8s)));
}

TEST_F(GateTest, FullKnockTableOfBlockedAddressesRefusesNewcomers) {
  for (unsigned i = 0; i < kMaxKnockAddresses; ++i) {
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(gate.knock_allowed(nth_address(i), at(0s)));
    ASSERT_FALSE(gate.knock_allowed(nth_address(i), at(0s)));
  }
  const Address newcomer = ip("192.168.9.9");
  EXPECT_FALSE(gate.knock_allowed(newcomer, at(1s)));
  EXPECT_FALSE(gate.knock_blocked(newcomer, at(1s)));
  // Blocks that ran out still hold their places until their addresses are swept.
  EXPECT_FALSE(gate.knock_allowed(newcomer, at(60s)));

  // Once they are swept, the newcomer's refused knocks turn out not to have been recorded: five
  // more within a minute of them are all allowed.
  for (int n = 0; n < 5; ++n) {
    EXPECT_TRUE(gate.knock_allowed(newcomer, at(60s + 1ms))) << n;
  }
  EXPECT_FALSE(gate.knock_allowed(newcomer, at(60s + 1ms)));
}

TEST_F(GateTest, PreemptionSignalsOnlyABegunNumberAttempt) {
  auto early = gate.preempted();
  auto late = gate.preempted();
  Secret secret = gate.open_qr(kWindow, at(0s));
  gate.open_number(kWindow, at(0s));

  EXPECT_FALSE(gate.preempt_number()) << "idle";
  ASSERT_EQ(gate.try_begin_qr(secret, at(1s)), BeginResult::Begun);
  EXPECT_FALSE(gate.preempt_number()) << "QR attempt";
  gate.finish_quietly();
  gate.open_number(kWindow, at(2s));
  ASSERT_EQ(begin(gate, at(2s)), BeginResult::Begun);
  gate.number_verified();
  EXPECT_FALSE(gate.preempt_number()) << "verified number attempt";
  gate.finish_quietly();
  EXPECT_FALSE(early.has_changed());

  ASSERT_EQ(begin(gate, at(3s)), BeginResult::Begun);
  EXPECT_TRUE(gate.preempt_number());
  // The phase stays: the owner of the attempt steps aside itself.
  EXPECT_TRUE(gate.is_busy());
  EXPECT_EQ(begin(gate, at(3s)), BeginResult::Busy);
  EXPECT_TRUE(early.has_changed());
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(*early.borrow_and_update(), 1u);
  EXPECT_FALSE(early.has_changed());

  // Several pre-emptions between two looks show as one change; a receiver taken afterwards has
  // seen them.
  EXPECT_TRUE(gate.preempt_number());
  auto newer = gate.preempted();
  EXPECT_FALSE(newer.has_changed());
  EXPECT_EQ(*late.borrow_and_update(), 2u);
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(gate.preempt_number());
  EXPECT_TRUE(newer.has_changed());
}

TEST_F(GateTest, ABegunNumberAttemptHearsExactlyThePreemptionsThatComeAfterItsBegin) {
  // The session's receiver was taken at its set-up and has missed an earlier attempt's
  // pre-emption; the begin marks it, so that stale change is not mistaken for its own.
  auto session = gate.preempted();
  gate.open_number(kWindow, at(0s));
  ASSERT_EQ(begin(gate, at(0s)), BeginResult::Begun);
  ASSERT_TRUE(gate.preempt_number());
  gate.finish_quietly();
  ASSERT_TRUE(session.has_changed());

  ASSERT_EQ(gate.try_begin(at(1s), session), BeginResult::Begun);
  EXPECT_FALSE(session.has_changed());
  // A QR start right after the begin is heard: nothing between the two could swallow it.
  ASSERT_TRUE(gate.preempt_number());
  EXPECT_TRUE(session.has_changed());

  // A refused begin marks nothing.
  gate.finish_quietly();
  gate.close_number();
  EXPECT_EQ(gate.try_begin(at(2s), session), BeginResult::Closed);
  EXPECT_TRUE(session.has_changed());
}

}  // namespace
}  // namespace quillmere::pairing_state
