#include "rt/repeat_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::rt::repeat_log {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

// One step of a script: a failure with its key at an offset (a clearing when the key is empty),
// and what the gate must answer: the line's count of left-out failures, none, or for a clearing
// whether it is worth a line (1) or not (0).
struct Step {
  Clock::duration at;
  std::string key;
  std::optional<std::uint32_t> expected;
};

constexpr std::optional<std::uint32_t> kQuiet = std::nullopt;

void run(const std::vector<Step>& script) {
  RepeatLog gate;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    if (s.key.empty()) {
      EXPECT_EQ(gate.cleared(), s.expected == 1u) << "step " << i;
      EXPECT_FALSE(gate.failing()) << "step " << i;
    } else {
      EXPECT_EQ(gate.failed(kStart + s.at, s.key), s.expected) << "step " << i << " at " << s.at.count();
      EXPECT_TRUE(gate.failing()) << "step " << i;
    }
  }
}

TEST(RepeatLog, ARetryEveryTenSecondsIsLoggedAtItsStartEveryTenMinutesAndAtItsEnd) {
  std::vector<Step> script{{0s, "busy", 0}};
  // Retries every 10 s: the first line after 10 minutes counts the 59 left out.
  for (int i = 1; i < 60; ++i) script.push_back({i * 10s, "busy", kQuiet});
  script.push_back({600s, "busy", 59});
  for (int i = 61; i < 120; ++i) script.push_back({i * 10s, "busy", kQuiet});
  script.push_back({1200s, "busy", 59});
  script.push_back({1210s, "busy", kQuiet});
  script.push_back({1215s, "", 1});  // cleared: one line
  script.push_back({1216s, "", 0});  // nothing more to clear
  script.push_back({1220s, "busy", 0});  // a new run of the failure starts afresh
  run(script);
}

TEST(RepeatLog, AnotherKeyIsLoggedAtOnceAndRestartsTheQuietPeriod) {
  run({
      {0s, "refused", 0},
      {1s, "refused", kQuiet},
      {2s, "no gateway", 0},  // news; the repeat of the first is not carried over
      {3s, "no gateway", kQuiet},
      {601s, "no gateway", kQuiet},  // quiet counts from the last line, not the first failure
      {602s, "no gateway", 2},
      {603s, "refused", 0},
      {1203s, "refused", 0},  // exactly the quiet period later, nothing left out
  });
}

TEST(RepeatLog, AClearingWithoutAFailureIsNotWorthALine) {
  run({{0s, "", 0}, {1s, "x", 0}, {2s, "", 1}, {3s, "", 0}});
}

TEST(RepeatLog, TheQuietPeriodCanBeShorter) {
  RepeatLog gate(1min);
  EXPECT_EQ(gate.failed(kStart, "x"), 0u);
  EXPECT_EQ(gate.failed(kStart + 59s, "x"), kQuiet);
  EXPECT_EQ(gate.failed(kStart + 60s, "x"), 1u);
}

TEST(RepeatLog, TheTailNamesTheTimesLeftOut) {
  EXPECT_EQ(left_out_tail(0), "");
  EXPECT_EQ(left_out_tail(59), " (그동안 59번 더)");
}

}  // namespace
}  // namespace quillmere::rt::repeat_log
