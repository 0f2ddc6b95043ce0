#include "core/view/box_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere::box_filter {

namespace {

// Boxes of at most this many pixels take the vector path: their channel sums fit 16 bits
// (256 * 255 < 65536) and the reciprocal multiply below is exact for them. Larger boxes (a
// picture shrunk more than 16 times each way) are summed and divided one pixel at a time.
constexpr std::uint64_t kMaxVectorBoxPixels = 256;

// A box of n pixels divides its sums by multiplying in float with r, 1 / n rounded up to a
// float, and truncating. For a sum s = q * n + k (0 <= k < n, s <= 255 n, exact in a float):
// s * r >= s / n >= q, and rounding cannot go below the float q; s * r <= (q + 1 - 1 / n)(1 + 2^-23)
// < q + 1 - 2^-9 (q < 256, n <= 256), a float, so rounding stays below q + 1.
float reciprocal(std::uint32_t pixels) {
  const float r = 1.0F / static_cast<float>(pixels);
  return static_cast<double>(r) * pixels < 1.0 ? std::nextafter(r, 2.0F) : r;
}

// GCC and clang vector extensions: SSE2 on x86-64, whatever the target has elsewhere.
using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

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

// 16-bit lanes as 32-bit ones (signed, which converts to float in one instruction).
I32x4 widen(U16x4 v) { return std::bit_cast<I32x4>(__builtin_shufflevector(v, U16x4{}, 0, 4, 1, 5, 2, 6, 3, 7)); }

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

std::uint32_t widest(const std::vector<Span>& spans) {
  std::uint32_t most = 0;
  for (const Span& span : spans) most = std::max(most, span.size());
  return most;
}

// The plain way, for boxes too large for 16-bit sums: each channel summed in 64 bits and divided.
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

// The vector path, one target row at a time: the row's source rows summed per channel, running
// sums along the row (16 bits, wrapping: a difference of two is exact while the box's true sum
// fits 16 bits), then each target pixel as the difference across its column span times its
// reciprocal.
class BoxRows {
 public:
  BoxRows(const std::uint8_t* pixels, std::uint32_t sw, const std::vector<Span>& columns)
      : pixels_(pixels), sw_(sw), columns_(columns), running_(std::size_t{sw} + 1) {}

  void scale(const Span& row, std::uint8_t* to) {
    run_along(pixels_ + std::size_t{row.first} * sw_ * 4, row.size());
    const float* r = reciprocals(row.size()).data();
    const Span* column = columns_.data();
    const std::size_t count = columns_.size();
    std::size_t x = 0;
    for (; x + 4 <= count; x += 4, to += 16) {
      store(to, pack(mean(column[x], r[x]), mean(column[x + 1], r[x + 1]), mean(column[x + 2], r[x + 2]),
                     mean(column[x + 3], r[x + 3])));
    }
    for (; x < count; ++x, to += 4) store(to, __builtin_convertvector(mean(column[x], r[x]), U8x4));
  }

 private:
  // One target pixel's channels: the running sums' difference across its span, times its reciprocal.
  I32x4 mean(const Span& column, float reciprocal) const {
    const U16x4 sum = running_[column.end] - running_[column.first];
    const F32x4 exact = __builtin_convertvector(widen(sum), F32x4);
    return __builtin_convertvector(exact * reciprocal, I32x4);
  }

  // Four pixels' channels (each 0..255) as 16 bytes.
  static U8x16 pack(I32x4 a, I32x4 b, I32x4 c, I32x4 d) {
#if defined(__SSE2__)
    const __m128i low = _mm_packs_epi32(__m128i(a), __m128i(b));
    const __m128i high = _mm_packs_epi32(__m128i(c), __m128i(d));
    return U8x16(_mm_packus_epi16(low, high));
#else
    U8x16 out;
    const I32x4 parts[] = {a, b, c, d};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(parts[i / 4][i % 4]);
    return out;
#endif
  }

  // running_[x] = the channels of source columns [0, x) of `count` rows from `first` on, added
  // up; two pixels a step.
  void run_along(const std::uint8_t* first, std::uint32_t count) {
    const std::size_t stride = std::size_t{sw_} * 4;
    U16x4* out = running_.data();
    U16x8 run = {};  // the sum so far, in both halves
    store(out++, U16x4{});
    // Four pixels a step: their own running sums first, then the sum so far added once.
    std::size_t at = 0;
    for (; at + 16 <= stride; at += 16, out += 4) {
      const U16x8 ab = running_pair(column_sums<U8x8, U16x8>(first + at, stride, count));
      const U16x8 cd = running_pair(column_sums<U8x8, U16x8>(first + at + 8, stride, count));
      const U16x8 low = run + ab;
      run += __builtin_shufflevector(ab, ab, 4, 5, 6, 7, 4, 5, 6, 7);
      const U16x8 high = run + cd;
      store(out, low);
      store(out + 2, high);
      run = __builtin_shufflevector(high, high, 4, 5, 6, 7, 4, 5, 6, 7);
    }
    for (; at + 4 <= stride; at += 4) {
      run += widen_pair(column_sums<U8x4, U16x4>(first + at, stride, count));
      store(out++, __builtin_shufflevector(run, run, 0, 1, 2, 3));
    }
  }

  // Two pixels' channels a, b as a, a + b.
  static U16x8 running_pair(U16x8 pair) { return pair + __builtin_shufflevector(U16x8{}, pair, 0, 1, 2, 3, 8, 9, 10, 11); }

  // One pixel's channels in both halves.
  static U16x8 widen_pair(U16x4 pixel) { return __builtin_shufflevector(pixel, pixel, 0, 1, 2, 3, 0, 1, 2, 3); }

  // The channels of `count` rows of pixels from `at` on, `stride` bytes apart, added up.
  template <class Bytes, class Sums>
  static Sums column_sums(const std::uint8_t* at, std::size_t stride, std::uint32_t count) {
    Sums sum = widen(load<Bytes>(at));
    for (std::uint32_t y = 1; y < count; ++y) sum += widen(load<Bytes>(at + y * stride));
    return sum;
  }

  // Each column's reciprocal for rows `height` tall (a shrunk picture has at most two heights).
  const std::vector<float>& reciprocals(std::uint32_t height) {
    for (const auto& [h, table] : reciprocals_) {
      if (h == height) return table;
    }
    std::vector<float> table;
    table.reserve(columns_.size());
    for (const Span& column : columns_) table.push_back(reciprocal(column.size() * height));
    return reciprocals_.emplace_back(height, std::move(table)).second;
  }

  const std::uint8_t* pixels_;
  std::uint32_t sw_;
  const std::vector<Span>& columns_;
  std::vector<U16x4> running_;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> reciprocals_;
};

}  // namespace

void scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                std::uint32_t th, std::vector<std::uint8_t>& out) {
  const std::vector<Span> columns = spans(sw, tw);
  const std::vector<Span> rows = spans(sh, th);
  out.resize(std::size_t{tw} * th * 4);
  if (std::uint64_t{widest(columns)} * widest(rows) > kMaxVectorBoxPixels) {
    average_boxes(pixels.data(), sw, columns, rows, out.data());
    return;
  }
  BoxRows boxes(pixels.data(), sw, columns);
  std::uint8_t* to = out.data();
  for (const Span& row : rows) {
    boxes.scale(row, to);
    to += std::size_t{tw} * 4;
  }
}

}  // namespace quillmere::box_filter
