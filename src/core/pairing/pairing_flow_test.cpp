/*
 * Checks name cleaning, the life of a single Pairing, and how a QR start displaces a number
 * attempt. The Pairing tests use a real gate and a fake dialog: they end an attempt in some way,
 * then read the dialog's recorded calls and begin once more to learn what the gate was told. The
 * QR tests run begin_qr on a real runtime, with the test itself playing the session that owns the
 * number attempt.
 */
#include "core/pairing/pairing_flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/server_state.hpp"

namespace quillmere::pairing_flow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pairing_state::BeginResult;
using pairing_state::PairingGate;
using pairing_state::Secret;
using ::testing::ElementsAre;

TEST(SanitizeDeviceName, CleansWhitespaceInvisiblesAndLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string forty(40, 'x');
  const std::string hangul_40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "폰";
    return s;
  }();
  // The syllable takes three bytes in UTF-8, so 32 code points are the first 96 of 120 bytes. A
  // limit counted in bytes would stop after ten syllables and fail the comparison.
  const std::string hangul_32 = hangul_40.substr(0, 32 * 3);
  const std::vector<Case> cases = {
      {"Galaxy S24", "Galaxy S24"},
      {"  my \t\t phone  ", "my phone"},
      {" \t\r\n\x01\x7f ", std::string(kUnnamed)},
      {"", std::string(kUnnamed)},
      {"\u200b\u2060\ufeff", std::string(kUnnamed)},  // invisible only
      {"a\u00adb\u200fc\u202ed\u061ce", "abcde"},       // format characters go
      {"a\u00a0b\u3000c\u2028d\u0085e", "a b c d e"},   // Unicode whitespace becomes a space
      {"a\u0080\u009fb", "ab"},                          // C1 controls go
      {forty, std::string(32, 'x')},
      {hangul_40, hangul_32},                            // code points, not bytes
      {std::string(31, 'y') + "  zzz", std::string(31, 'y')},  // a space left last by the cut
      {"\u00a0 x \u3000", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_device_name(c.in), c.out) << c.in;
}

// A gate with an open number window that has counted four failures: the next failure locks it
// out, so a begin afterwards tells what the end of an attempt did.
class PairingRecordTest : public ::testing::Test {
 protected:
  PairingRecordTest() { fresh(); }

  // Called again for each table case, because the lockout or closed window that one case leaves
  // behind would decide the next.
  void fresh() {
    gate = std::make_shared<PairingGate>(600s);
    ui = std::make_shared<test::FakePairingUi>();
    gate->open_number(1h, Clock::now());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(begin(), BeginResult::Begun);
      gate->finish(false, Clock::now());
    }
  }

  BeginResult begin() {
    // A throwaway receiver: try_begin needs one, but nothing in these tests listens for a
    // pre-emption through it.
    auto preempted = gate->preempted();
    return gate->try_begin(Clock::now(), preempted);
  }

  std::unique_ptr<Pairing> number_attempt() {
    // The gate has to be really begun first, as the destructor of the Pairing will report an end
    // to it.
    EXPECT_EQ(begin(), BeginResult::Begun);
    return Pairing::new_number("폰", gate, ui, message::Platform::Android, 7, Challenged{});
  }

  std::shared_ptr<PairingGate> gate;
  std::shared_ptr<test::FakePairingUi> ui;
};

TEST_F(PairingRecordTest, EveryEndReachesTheGateOnceAndTakesDownWhatWasShown) {
  struct Case {
    const char* name;
    bool show;
    std::function<void(std::unique_ptr<Pairing>)> end;
    BeginResult next_begin;  // LockedOut: a failure was counted; Closed: both windows closed
    std::vector<std::string> ui_calls_after_show;
    std::optional<bool> completed;  // what close_code was told
  };
  const std::vector<Case> cases = {
      {"dropped before anything was shown", false, [](auto p) { p.reset(); }, BeginResult::LockedOut, {},
       std::nullopt},
      // Also an accepted phone that could not be saved: no "connected" notice may follow.
      {"dropped with the code shown", true, [](auto p) { p.reset(); }, BeginResult::LockedOut, {"close_code"},
       false},
      {"stepped aside", true, [](auto p) { Pairing::step_aside(std::move(p)); }, BeginResult::Begun,
       {"close_code"}, false},
      {"succeeded", true, [](auto p) { Pairing::succeed(std::move(p)); }, BeginResult::Closed, {"close_code"},
       true},
  };
  for (const Case& c : cases) {
    fresh();
    auto p = number_attempt();
    if (c.show) p->show_code("12345");
    // Marks where the calls made by show_code stop, so the comparison below sees just those caused
    // by the ending.
    const std::size_t shown_calls = ui->calls().size();
    // The attempt is moved in and destroyed before this returns, so its effects can be checked
    // right away.
    c.end(std::move(p));
    EXPECT_FALSE(gate->is_busy()) << c.name;
    const auto calls = ui->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(shown_calls), calls.end()),
              c.ui_calls_after_show)
        << c.name;
    EXPECT_EQ(ui->last_close_completed(), c.completed) << c.name;
    // Comes last because a begin that succeeds occupies the gate itself, which would spoil the
    // is_busy check.
    EXPECT_EQ(begin(), c.next_begin) << c.name;
  }
}

TEST_F(PairingRecordTest, TheCodeIsTheConfirmationNumberThenAFreshPinWhichAloneMatches) {
  auto p = number_attempt();
  EXPECT_EQ(p->shown_for(), Clock::duration::zero());
  EXPECT_FALSE(p->pin_matches(std::string("00000"))) << "no PIN drawn yet";
  p->show_code("54321");
  ASSERT_TRUE(p->pin);
  EXPECT_EQ(ui->code(), "54321" + *p->pin);
  EXPECT_TRUE(std::holds_alternative<Shown>(p->stage));
  EXPECT_GE(p->shown_for(), Clock::duration::zero());
  EXPECT_TRUE(p->pin_matches(*p->pin));
  EXPECT_FALSE(p->pin_matches(std::nullopt));
  std::string wrong = *p->pin;
  // Changes the last digit alone, and to a different one in every case: "12345" becomes "12340"
  // and "12340" becomes "12341".
  wrong[4] = wrong[4] == '0' ? '1' : '0';
  EXPECT_FALSE(p->pin_matches(wrong));
  // The right PIN with one more digit must fail, so a match on the leading digits is not enough.
  EXPECT_FALSE(p->pin_matches(*p->pin + "0"));
}

TEST_F(PairingRecordTest, ConfirmAsksByMethodAndAQrAttemptIsOnScreenFromItsStart) {
  auto number = number_attempt();
  (void)number->confirm();
  // Asking the question does not count as showing something, so this end adds no close_code; the
  // single one expected below belongs to the QR attempt.
  number.reset();
  const Secret secret = gate->open_qr(1h, Clock::now());
  // The number attempt above was the fifth failure, yet a QR start still begins once its window is
  // open.
  ASSERT_EQ(gate->try_begin_qr(secret, Clock::now()), BeginResult::Begun);
  auto qr = Pairing::new_qr("QR 폰", gate, ui, message::Platform::Ios, 9, "0420");
  EXPECT_TRUE(qr->shown_at);
  EXPECT_EQ(std::get<Confirming>(qr->stage).id, 9u);
  EXPECT_EQ(qr->last_id, 9u);
  (void)qr->confirm();
  qr.reset();
  EXPECT_THAT(ui->calls(), ElementsAre("confirm 폰", "confirm_qr QR 폰 0420", "close_code"));
}

// A QR start against a running number attempt: pre-empts it and waits for it to give way.
class BeginQrTest : public ::testing::Test {
 protected:
  rt::runtime::Runtime runtime;
  PairingGate gate{600s};
};

TEST_F(BeginQrTest, PreemptsAnUnverifiedNumberAttemptAndBeginsOnceItStepsAside) {
  gate.open_number(1h, Clock::now());
  // Taken before the QR start, so the pre-emption counts as a change for this receiver.
  auto number = gate.preempted();
  ASSERT_EQ(gate.try_begin(Clock::now(), number), BeginResult::Begun);
  // The QR window opens while the number attempt still holds the gate, so the first try inside
  // begin_qr comes back Busy.
  const Secret secret = gate.open_qr(1h, Clock::now());
  const BeginResult r = runtime.block_on([&]() -> asio::awaitable<BeginResult> {
    // The number attempt's session, as it would on hearing the pre-emption.
    auto owner = rt::task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      (void)co_await number.changed();
      gate.finish_quietly();
    });
    // The owner task gives the gate back while this waits between retries. It is joined afterwards
    // because it works on the test's locals by reference.
    const BeginResult begun = co_await begin_qr(gate, secret);
    (void)co_await owner.join();
    co_return begun;
  });
  EXPECT_EQ(r, BeginResult::Begun);
  EXPECT_FALSE(gate.try_begin(Clock::now(), number) == BeginResult::Begun) << "both windows are closed";
}

TEST_F(BeginQrTest, AVerifiedNumberAttemptIsNotPreemptedAndTheQrStartIsBusyAtOnce) {
  gate.open_number(1h, Clock::now());
  auto number = gate.preempted();
  ASSERT_EQ(gate.try_begin(Clock::now(), number), BeginResult::Begun);
  // Stands for a right PIN having been entered, which is the point after which a number attempt no
  // longer gives way.
  gate.number_verified();
  const Secret secret = gate.open_qr(1h, Clock::now());
  const BeginResult r = runtime.block_on([&]() { return begin_qr(gate, secret); });
  EXPECT_EQ(r, BeginResult::Busy);
  // Busy alone could also follow a signal and a full wait; the unchanged receiver shows that none
  // was sent.
  EXPECT_FALSE(number.has_changed()) << "no pre-emption signalled";
  gate.finish_quietly();
}

}  // namespace
}  // namespace quillmere::pairing_flow
