#include "core/view/box_filter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere::box_filter {

namespace {

// GCC and clang vector extensions: SSE2 on x86-64, whatever the target has elsewhere.
using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U32x8 = std::uint32_t __attribute__((vector_size(32)));

template <class V>
V load(const void* from) {
  V v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <class V>
void store(void* to, const V& v) {
  std::memcpy(to, &v, sizeof v);
}

// Bytes as 16-bit lanes, each byte interleaved with a zero byte (one instruction where a plain
// conversion takes several); lanes are little-endian.
static_assert(std::endian::native == std::endian::little);

U16x8 widen(U8x8 v) {
  return std::bit_cast<U16x8>(__builtin_shufflevector(v, U8x8{}, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
}

U16x4 widen(U8x4 v) { return std::bit_cast<U16x4>(__builtin_shufflevector(v, U8x4{}, 0, 4, 1, 5, 2, 6, 3, 7)); }

// Two pixels' lanes side by side.
U16x8 join(U16x4 a, U16x4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }

// The upper 16 bits of each lane's 32-bit product.
U16x8 multiply_high(U16x8 a, U16x8 b) {
#if defined(__SSE2__)
  return U16x8(_mm_mulhi_epu16(__m128i(a), __m128i(b)));
#else
  const U32x8 product = __builtin_convertvector(a, U32x8) * __builtin_convertvector(b, U32x8);
  return __builtin_convertvector(product >> 16, U16x8);
#endif
}

// Lanes that hold 0..255 as bytes.
U8x8 narrow(U16x8 v) {
#if defined(__SSE2__)
  const __m128i packed = _mm_packus_epi16(__m128i(v), __m128i(v));
  return load<U8x8>(&packed);
#else
  return __builtin_convertvector(v, U8x8);
#endif
}

// For each target index, the source span [first, end) it averages.
struct Span {
  std::uint32_t first;
  std::uint32_t end;
  std::uint32_t size() const { return end - first; }
};

std::vector<Span> spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> out(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    const auto first = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} * source / target, source - 1));
    auto end = static_cast<std::uint32_t>(std::uint64_t{i + 1} * source / target);
    end = std::min(std::max(end, first + 1), source);
    out[i] = {first, end};
  }
  return out;
}

// The plain way, for boxes the 16-bit path cannot divide: each channel summed in 64 bits and
// divided.
void average_boxes(const std::uint8_t* pixels, std::uint32_t sw, const std::vector<Span>& columns,
                   const std::vector<Span>& rows, std::uint8_t* to) {
  const std::size_t stride = std::size_t{sw} * 4;
  for (const Span& row : rows) {
    for (const Span& column : columns) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = row.first; y < row.end; ++y) {
        const std::uint8_t* from = pixels + y * stride + std::size_t{column.first} * 4;
        for (std::uint32_t x = column.first; x < column.end; ++x, from += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += from[c];
        }
      }
      const std::uint64_t count = std::uint64_t{row.size()} * column.size();
      for (int c = 0; c < 4; ++c) *to++ = static_cast<std::uint8_t>(sum[c] / count);
    }
  }
}

// The largest sum of one channel over a box of n pixels.
constexpr std::uint64_t kMaxChannel = 255;

// Division of a box's sums s (0 <= s <= 255 n) by its pixel count n in 16-bit lanes:
// s / n = ((s * scale) * multiplier >> 16) >> shift, truncating. With M = scale * multiplier and
// K = 16 + shift that is floor(s * M / 2^K), taking M = ceil(2^K / n) or a little more so it
// splits into two 16-bit factors. Then s * M / 2^K >= s / n, so it never falls short; it is exact
// when no sum is carried past the next multiple of n, and the largest sum before each multiple,
// q n + n - 1 for q = 0..254 (and 255 n), is where that would happen first: exact() tries them
// all. Where no shift 0..8 is exact (some boxes of more than 185 pixels), or a sum times scale
// would not fit 16 bits, the picture takes the plain path.
struct Divisor {
  std::uint16_t scale;
  std::uint16_t multiplier;
};

constexpr std::uint32_t kMaxShift = 8;

std::optional<Divisor> divisor(std::uint64_t n, std::uint32_t shift) {
  const std::uint32_t k = 16 + shift;
  const std::uint64_t wanted = ((std::uint64_t{1} << k) + n - 1) / n;
  std::uint64_t scale = 1;
  while ((wanted + scale - 1) / scale > 0xFFFF) scale *= 2;
  if (scale * kMaxChannel * n > 0xFFFF) return std::nullopt;
  const std::uint64_t multiplier = (wanted + scale - 1) / scale;
  const std::uint64_t m = scale * multiplier;
  for (std::uint64_t q = 0; q <= kMaxChannel; ++q) {
    const std::uint64_t top = std::min(q * n + n - 1, kMaxChannel * n);
    if ((top * m) >> k != q) return std::nullopt;
  }
  return Divisor{static_cast<std::uint16_t>(scale), static_cast<std::uint16_t>(multiplier)};
}

// The columns of a target row: where each column's span begins, its width as `base` columns plus
// one more where `wider` is set (a shrunk side has spans of two widths at most).
struct Columns {
  std::vector<std::uint32_t> first;
  std::uint32_t base = 0;
  std::vector<U16x4> wider;  // all ones where the span is base + 1 wide; one lane group past the end
  bool any_wider = false;
};

Columns columns_of(const std::vector<Span>& spans) {
  Columns c;
  c.base = spans.front().size();
  for (const Span& s : spans) c.base = std::min(c.base, s.size());
  for (const Span& s : spans) {
    c.first.push_back(s.first);
    const bool wider = s.size() > c.base;
    c.wider.push_back(wider ? U16x4{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF} : U16x4{});
    c.any_wider = c.any_wider || wider;
  }
  c.wider.push_back(U16x4{});
  return c;
}

// Each column's divisor for rows of one height, as lanes (one lane group past the end).
struct RowDivisors {
  std::uint32_t height = 0;
  std::uint16_t shift = 0;
  std::vector<U16x4> scale;
  std::vector<U16x4> multiplier;
};

std::optional<RowDivisors> row_divisors(const std::vector<Span>& columns, std::uint32_t base, std::uint32_t height) {
  for (std::uint32_t shift = 0; shift <= kMaxShift; ++shift) {
    // Spans are base or base + 1 wide.
    const std::optional<Divisor> narrow = divisor(std::uint64_t{base} * height, shift);
    const std::optional<Divisor> wide = divisor(std::uint64_t{base + 1} * height, shift);
    if (!narrow) continue;
    RowDivisors d{height, static_cast<std::uint16_t>(shift), {}, {}};
    bool exact = true;
    for (const Span& column : columns) {
      const std::optional<Divisor>& div = column.size() == base ? narrow : wide;
      exact = exact && div.has_value();
      if (!exact) break;
      d.scale.push_back(U16x4{} + div->scale);
      d.multiplier.push_back(U16x4{} + div->multiplier);
    }
    if (!exact) continue;
    d.scale.push_back(U16x4{});
    d.multiplier.push_back(U16x4{});
    return d;
  }
  return std::nullopt;
}

// The vector path, one target row at a time: the row's source rows added up per channel in 16
// bits, then each target pixel's span of those sums added up and divided by a 16-bit multiply,
// two target pixels a step.
class BoxRows {
 public:
  BoxRows(const std::uint8_t* pixels, std::uint32_t sw, Columns columns, std::vector<RowDivisors> divisors)
      : pixels_(pixels),
        sw_(sw),
        columns_(std::move(columns)),
        divisors_(std::move(divisors)),
        sums_(std::size_t{sw} + 1) {}

  void scale(const Span& row, std::uint8_t* to) {
    add_rows(pixels_ + std::size_t{row.first} * sw_ * 4, row.size());
    const RowDivisors& d = *std::find_if(divisors_.begin(), divisors_.end(),
                                         [&](const RowDivisors& r) { return r.height == row.size(); });
    if (columns_.base == 1 && columns_.any_wider) {
      means<true>(d, to);
    } else {
      means<false>(d, to);
    }
  }

 private:
  // Each target column's channel means as bytes, two columns a step. kOneOrTwo: the spans are 1
  // or 2 wide, and each target pixel's two source pixels come in one load.
  template <bool kOneOrTwo>
  void means(const RowDivisors& d, std::uint8_t* to) const {
    // Locals, which the stores through `to` cannot change.
    const U16x4* const sums = sums_.data();
    const std::uint32_t* const first = columns_.first.data();
    const U16x4* const wider = columns_.wider.data();
    const U16x4* const scale = d.scale.data();
    const U16x4* const multiplier = d.multiplier.data();
    const std::uint32_t base = columns_.base;
    const bool any_wider = columns_.any_wider;
    const std::uint16_t shift = d.shift;
    // Target columns x and x + 1, whose spans begin at a and b.
    const auto two = [=](std::uint32_t a, std::uint32_t b, std::size_t x) {
      U16x8 sum;
      if constexpr (kOneOrTwo) {
        const U16x8 at_a = load<U16x8>(sums + a);
        const U16x8 at_b = load<U16x8>(sums + b);
        sum = __builtin_shufflevector(at_a, at_b, 0, 1, 2, 3, 8, 9, 10, 11) +
              (__builtin_shufflevector(at_a, at_b, 4, 5, 6, 7, 12, 13, 14, 15) & load<U16x8>(wider + x));
      } else {
        sum = join(sums[a], sums[b]);
        for (std::uint32_t k = 1; k < base; ++k) sum += join(sums[a + k], sums[b + k]);
        if (any_wider) sum += join(sums[a + base], sums[b + base]) & load<U16x8>(wider + x);
      }
      return narrow(multiply_high(sum * load<U16x8>(scale + x), load<U16x8>(multiplier + x)) >> shift);
    };
    const std::size_t count = columns_.first.size();
    std::size_t x = 0;
    for (; x + 2 <= count; x += 2, to += 8) store(to, two(first[x], first[x + 1], x));
    if (x < count) {
      const U8x8 last = two(first[x], first[x], x);
      std::memcpy(to, &last, 4);
    }
  }

  // sums_[x] = the channels of source column x over `count` rows from `first` on, added up.
  void add_rows(const std::uint8_t* first, std::uint32_t count) {
    const std::size_t stride = std::size_t{sw_} * 4;
    auto* out = reinterpret_cast<std::uint8_t*>(sums_.data());
    std::size_t at = 0;
    for (; at + 16 <= stride; at += 16) {
      U16x8 low = widen(load<U8x8>(first + at));
      U16x8 high = widen(load<U8x8>(first + at + 8));
      for (std::uint32_t y = 1; y < count; ++y) {
        low += widen(load<U8x8>(first + y * stride + at));
        high += widen(load<U8x8>(first + y * stride + at + 8));
      }
      store(out + at * 2, low);
      store(out + at * 2 + 16, high);
    }
    for (; at < stride; at += 4) {
      U16x4 sum = widen(load<U8x4>(first + at));
      for (std::uint32_t y = 1; y < count; ++y) sum += widen(load<U8x4>(first + y * stride + at));
      store(out + at * 2, sum);
    }
  }

  const std::uint8_t* pixels_;
  std::uint32_t sw_;
  Columns columns_;
  std::vector<RowDivisors> divisors_;
  std::vector<U16x4> sums_;  // one past the row, zero: the masked lanes of the last span read it
};

}  // namespace

void scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                std::uint32_t th, std::vector<std::uint8_t>& out) {
  const std::vector<Span> columns = spans(sw, tw);
  const std::vector<Span> rows = spans(sh, th);
  out.resize(std::size_t{tw} * th * 4);
  // A shrunk side has spans of two sizes at most, one apart (x * sw / tw rounded down, for x
  // and x + 1, differ by sw / tw rounded down or up); a divisor table for each row height.
  Columns spans_across = columns_of(columns);
  std::vector<RowDivisors> divisors;
  for (const Span& row : rows) {
    if (std::any_of(divisors.begin(), divisors.end(), [&](const RowDivisors& d) { return d.height == row.size(); })) {
      continue;
    }
    std::optional<RowDivisors> d = row_divisors(columns, spans_across.base, row.size());
    if (!d) {
      average_boxes(pixels.data(), sw, columns, rows, out.data());
      return;
    }
    divisors.push_back(std::move(*d));
  }
  BoxRows boxes(pixels.data(), sw, std::move(spans_across), std::move(divisors));
  std::uint8_t* to = out.data();
  for (const Span& row : rows) {
    boxes.scale(row, to);
    to += std::size_t{tw} * 4;
  }
}

}  // namespace quillmere::box_filter
