#include "core/view/view_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/server/server_config.hpp"

namespace quillmere::view_policy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kStart = Instant{} + std::chrono::hours(1);
Instant at(milliseconds offset) { return kStart + offset; }

view::ViewTuning lan_like(milliseconds min_interval) {
  view::ViewTuning t;
  t.min_interval = min_interval;
  return t;
}

// Samples every 20 ms from `from` to before `to`; the signature of each comes from `signature_at`.
template <class F>
std::vector<std::pair<milliseconds, Decision>> run(ViewPolicy& p, milliseconds from, milliseconds to, F signature_at) {
  std::vector<std::pair<milliseconds, Decision>> sent;
  for (milliseconds t = from; t < to; t += milliseconds(20)) {
    const Decision d = p.decide(at(t), 0, 0, signature_at(t));
    if (d != Decision::Skip) sent.emplace_back(t, d);
  }
  return sent;
}

TEST(ViewPolicy, MotionThenOneSharpFrameOnceStill) {
  ViewPolicy p = ViewPolicy::for_tuning(lan_like(milliseconds(40)));
  // Changes every tick until 200 ms, then still.
  const auto sent = run(p, milliseconds(0), milliseconds(2000),
                        [](milliseconds t) { return static_cast<std::uint64_t>(std::min(t.count(), 200L)); });
  const std::vector<std::pair<milliseconds, Decision>> expected{
      {milliseconds(0), Decision::Motion},   {milliseconds(40), Decision::Motion},
      {milliseconds(80), Decision::Motion},  {milliseconds(120), Decision::Motion},
      {milliseconds(160), Decision::Motion}, {milliseconds(200), Decision::Motion},
      {milliseconds(500), Decision::Sharp},
  };
  EXPECT_EQ(sent, expected);
}

TEST(ViewPolicy, MinIntervalPacesAScreenThatKeepsChanging) {
  ViewPolicy p = ViewPolicy::for_tuning(lan_like(milliseconds(100)));
  const auto sent = run(p, milliseconds(0), milliseconds(1000), [](milliseconds t) { return t.count(); });
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], std::make_pair(milliseconds(100 * i), Decision::Motion));
}

TEST(ViewPolicy, PointerMovesCountAsChange) {
  ViewPolicy p = ViewPolicy::for_tuning(lan_like(milliseconds(40)));
  EXPECT_EQ(p.decide(at(milliseconds(0)), 1, 1, 7), Decision::Motion);
  EXPECT_EQ(p.decide(at(milliseconds(40)), 2, 1, 7), Decision::Motion);
  EXPECT_EQ(p.decide(at(milliseconds(80)), 2, 2, 7), Decision::Motion);
}

TEST(ViewPolicy, AForgottenFrameIsSentAgain) {
  ViewPolicy p = ViewPolicy::for_tuning(lan_like(milliseconds(40)));
  EXPECT_EQ(p.decide(at(milliseconds(0)), 0, 0, 1), Decision::Motion);
  EXPECT_EQ(p.decide(at(milliseconds(400)), 0, 0, 1), Decision::Sharp);
  p.forget_sent();
  // Unchanged, but the picture went nowhere: a motion frame of it once min_interval has passed,
  // then its sharp frame again.
  EXPECT_EQ(p.decide(at(milliseconds(420)), 0, 0, 1), Decision::Skip);
  EXPECT_EQ(p.decide(at(milliseconds(440)), 0, 0, 1), Decision::Motion);
  EXPECT_EQ(p.decide(at(milliseconds(460)), 0, 0, 1), Decision::Sharp);  // still since 0 ms
  EXPECT_EQ(p.decide(at(milliseconds(480)), 0, 0, 1), Decision::Skip);
}

TEST(ViewPolicy, ByteBudgetAsATokenBucket) {
  view::ViewTuning t = lan_like(milliseconds(0));
  t.budget = 120'000;
  ViewPolicy p = ViewPolicy::for_tuning(t);
  EXPECT_EQ(p.tokens, 120'000);

  // 60,000-byte frames of a screen that always changes: about two per second in the long run.
  int frames = 0;
  for (milliseconds now(0); now < seconds(60); now += milliseconds(20)) {
    if (p.decide(at(now), 0, 0, now.count()) == Decision::Skip) continue;
    p.charge(60'000);
    ++frames;
    EXPECT_LE(p.tokens, 120'000 - 60'000);
  }
  EXPECT_GE(frames, 120);
  EXPECT_LE(frames, 124);  // the full bucket at the start gives a couple more
  EXPECT_GT(p.budget_skips, 0u);

  // An hour without samples refills the bucket to exactly the budget.
  const Decision after_hour = p.decide(at(std::chrono::hours(1)), 0, 0, 1);
  EXPECT_EQ(after_hour, Decision::Motion);
  EXPECT_EQ(p.tokens, 120'000);

  // A frame larger than the bucket overdraws it: skips until the refill brings it above 0.
  p.charge(180'000);  // tokens -60,000: 0.5 s to refill
  const Instant hour = at(std::chrono::hours(1));
  EXPECT_EQ(p.decide(hour + milliseconds(480), 0, 0, 2), Decision::Skip);
  EXPECT_EQ(p.tokens, -60'000 + 57'600);
  EXPECT_EQ(p.decide(hour + milliseconds(520), 0, 0, 3), Decision::Motion);
}

TEST(ViewPolicy, ChargeSaturates) {
  view::ViewTuning t;
  t.budget = 1;
  ViewPolicy p = ViewPolicy::for_tuning(t);
  p.tokens = std::numeric_limits<std::int64_t>::min() + 5;
  p.charge(10);
  EXPECT_EQ(p.tokens, std::numeric_limits<std::int64_t>::min());
  ViewPolicy unbudgeted = ViewPolicy::for_tuning(view::ViewTuning{});
  unbudgeted.charge(10);
  EXPECT_EQ(unbudgeted.tokens, 0);
}

TEST(ViewPolicy, RelayTuningSlowsDownThenPausesWithoutInput) {
  ViewPolicy p = ViewPolicy::for_tuning(server_config::kRelayViewTuning);
  p.budget.reset();  // the pacing alone
  p.last_input = kStart;
  // The screen changes every tick; no input ever comes.
  std::vector<std::pair<milliseconds, Decision>> sent;
  for (milliseconds now(0); now < seconds(20); now += milliseconds(20)) {
    if (!p.wants_capture(at(now))) continue;
    const Decision d = p.decide(at(now), 0, 0, now.count());
    if (d != Decision::Skip) sent.emplace_back(now, d);
  }
  // Every 100 ms for 2 s, then a second after the last one, then one sharp frame at 12 s and
  // nothing more.
  std::vector<std::pair<milliseconds, Decision>> expected;
  for (int i = 0; i < 20; ++i) expected.emplace_back(milliseconds(100 * i), Decision::Motion);
  for (int i = 1; i <= 10; ++i) expected.emplace_back(milliseconds(1900 + 1000 * i), Decision::Motion);
  expected.emplace_back(seconds(12), Decision::Sharp);
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(p.paused);
  EXPECT_FALSE(p.wants_capture(at(seconds(30))));
  EXPECT_EQ(p.idle_samples, 500u);  // 2 s .. 12 s
  EXPECT_EQ(p.paused_skips, 1u);

  // New input: capture and motion frames again.
  p.note_input(at(seconds(30)));
  EXPECT_TRUE(p.wants_capture(at(seconds(30))));
  EXPECT_EQ(p.decide(at(seconds(30)), 0, 0, 99), Decision::Motion);
  // An older input instant changes nothing.
  p.paused = true;
  p.note_input(at(seconds(29)));
  EXPECT_TRUE(p.paused);
}

TEST(ViewPolicy, PauseOfAStillScreenAlreadySentSharpSendsNothing) {
  ViewPolicy p = ViewPolicy::for_tuning(server_config::kRelayViewTuning);
  p.last_input = kStart;
  EXPECT_EQ(p.decide(at(milliseconds(0)), 0, 0, 1), Decision::Motion);
  EXPECT_EQ(p.decide(at(milliseconds(400)), 0, 0, 1), Decision::Sharp);
  EXPECT_EQ(p.decide(at(seconds(12)), 0, 0, 1), Decision::Skip);
  EXPECT_TRUE(p.paused);
  EXPECT_FALSE(p.wants_capture(at(seconds(12))));
  // A restart (new parameters) captures again and sends the picture afresh.
  p.restart(at(seconds(13)));
  EXPECT_TRUE(p.wants_capture(at(seconds(13))));
  EXPECT_EQ(p.decide(at(seconds(13)), 0, 0, 1), Decision::Motion);
}

TEST(ViewPolicy, WithoutIdleIntervalNoSlowDownNoPause) {
  view::ViewTuning t = lan_like(milliseconds(40));
  t.idle_after = seconds(1);
  t.pause_after = seconds(1);
  ViewPolicy p = ViewPolicy::for_tuning(t);
  p.last_input = kStart;
  const auto sent = run(p, seconds(5), seconds(6), [](milliseconds t) { return t.count(); });
  EXPECT_EQ(sent.size(), 25u);
  EXPECT_EQ(p.idle_samples, 0u);
  EXPECT_EQ(p.paused_skips, 0u);
  EXPECT_TRUE(p.wants_capture(at(std::chrono::hours(5))));
}

TEST(SampleHash, EveryByteOfEveryPixelCounts) {
  // Three rows of five BGRA pixels: odd and even columns, every channel, the first and last byte.
  const std::vector<std::uint8_t> picture(3 * 5 * 4, 0x80);
  const std::uint64_t plain = sample_hash(picture);
  EXPECT_EQ(sample_hash(std::vector<std::uint8_t>(picture)), plain);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    for (const std::uint8_t value : {0x00, 0x81, 0xFF}) {
      std::vector<std::uint8_t> changed = picture;
      changed[i] = value;
      EXPECT_NE(sample_hash(changed), plain) << "byte " << i << " set to " << int(value);
    }
  }
  // Two changes that cancel out in a sum or a XOR still count; so does the length.
  std::vector<std::uint8_t> swapped = picture;
  swapped[4] = 0x81;
  swapped[9] = 0x7F;
  EXPECT_NE(sample_hash(swapped), plain);
  std::vector<std::uint8_t> longer = picture;
  longer.push_back(0x80);
  EXPECT_NE(sample_hash(longer), plain);
}

}  // namespace
}  // namespace quillmere::view_policy
