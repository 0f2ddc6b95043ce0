/*
 * Turns timed screen samples into motion, sharp or skip decisions, with all state in ViewPolicy
 * and time taken only from the caller. decide() notes a change, judges idleness, refills and tests
 * the byte bucket, then compares the sample with the last one sent. It assumes the chosen frame
 * goes out, so the caller reports back: charge() once it is queued, forget_sent() if it was not
 * delivered.
 */
#include "core/view/view_policy.hpp"

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace quillmere::view_policy {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Only operands of the same sign can overflow, so the sign of b picks the limit.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kI64Max : kI64Min;
  return sum;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return kI64Max;  // both are non-negative here
  return product;
}

// now - since, 0 when negative.
Duration elapsed(Instant now, Instant since) { return std::max(now - since, Duration::zero()); }

// idle_after + pause_after; an overflow is a broken tuning.
Duration pause_at(Duration idle_after, Duration pause_after) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(idle_after.count(), pause_after.count(), &sum)) std::abort();
  return Duration(sum);
}

}  // namespace

std::uint64_t sample_hash(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

ViewPolicy ViewPolicy::for_tuning(const view::ViewTuning& tuning) {
  ViewPolicy p;
  p.budget = tuning.budget;
  p.min_interval = tuning.min_interval;
  p.idle_after = tuning.idle_after;
  p.pause_after = tuning.pause_after;
  p.idle_interval = tuning.idle_interval;
  if (tuning.budget) p.tokens = static_cast<std::int64_t>(std::min<std::uint64_t>(*tuning.budget, kI64Max));
  return p;
}

bool ViewPolicy::wants_capture(Instant now) const {
  if (!paused || !idle_interval || !last_input) return true;
  return elapsed(now, *last_input) < pause_at(idle_after, pause_after);
}

Decision ViewPolicy::decide(Instant now, std::int32_t x, std::int32_t y, std::uint64_t signature) {
  const Sample sample{x, y, signature};
  // Runs before any skip, so the settle time counts from the real change even while the budget or
  // interval holds frames back.
  if (last_sample != sample) {
    last_sample = sample;
    changed_at = now;
    sharp_sent = false;
  }

  bool idle = false;
  bool entering_pause = false;
  if (idle_interval && last_input) {
    const Duration since = elapsed(now, *last_input);
    if (since >= pause_at(idle_after, pause_after)) {
      ++paused_skips;
      if (paused) return Decision::Skip;
      entering_pause = true;
    } else if (since >= idle_after) {
      idle = true;
      ++idle_samples;
    }
  }

  if (budget) {
    const std::int64_t cap = static_cast<std::int64_t>(std::min<std::uint64_t>(*budget, kMaxTokens));
    if (refilled_at) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed(now, *refilled_at)).count();
      // At 120,000 bytes per second, 480 ms adds 480,000 * 120,000 / 1,000,000 = 57,600 tokens.
      const std::int64_t add = saturating_mul(std::min<std::int64_t>(micros, kMaxRefillMicros), cap) / 1'000'000;
      tokens = std::min(saturating_add(tokens, add), cap);
    }
    refilled_at = now;
    // One token is enough for a whole frame; charge() then takes the balance below zero, and later
    // refills must pay that off first.
    if (tokens <= 0) {
      ++budget_skips;
      return Decision::Skip;
    }
  }

  // Set only past the budget test: with an empty bucket the view stays unpaused, so capture goes
  // on and the last sharp picture is tried again.
  if (entering_pause) {
    paused = true;
    if (last_sent == sample && sharp_sent) return Decision::Skip;
    last_sent = sample;
    sharp_sent = true;
    last_sent_at = now;
    return Decision::Sharp;  // one last sharp picture before capture stops
  }

  if (last_sent == sample) {
    if (!changed_at || elapsed(now, *changed_at) < kSettleTime || sharp_sent) return Decision::Skip;
    sharp_sent = true;
    last_sent_at = now;
    return Decision::Sharp;
  }

  Duration interval = min_interval;
  if (idle) interval = std::max<Duration>(min_interval, *idle_interval);
  // last_sent stays as it was, so a held-back picture still goes out later even if the screen
  // stops changing.
  if (last_sent_at && elapsed(now, *last_sent_at) < interval) return Decision::Skip;
  last_sent = sample;
  last_sent_at = now;
  return Decision::Motion;
}

void ViewPolicy::restart(Instant now) {
  last_sample.reset();
  last_sent.reset();
  last_sent_at.reset();
  changed_at.reset();
  sharp_sent = false;
  paused = false;
  // Restarts the idle clock, but never moves a later input instant back.
  last_input = last_input ? std::max(*last_input, now) : now;
}

// last_sent_at and changed_at stay: the retry still waits out the interval, and its sharp frame
// may follow at once.
void ViewPolicy::forget_sent() {
  last_sent.reset();
  sharp_sent = false;
  paused = false;
}

void ViewPolicy::charge(std::size_t bytes) {
  if (!budget) return;
  const std::int64_t n = bytes > static_cast<std::size_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(bytes);
  // Compares before subtracting, since signed overflow is undefined.
  tokens = n > 0 && tokens < kI64Min + n ? kI64Min : tokens - n;
}

void ViewPolicy::note_input(Instant at) {
  if (last_input && *last_input >= at) return;
  last_input = at;
  paused = false;
}

}  // namespace quillmere::view_policy
