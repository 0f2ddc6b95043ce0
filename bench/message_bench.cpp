// Encode and decode of typical control messages.
#include <benchmark/benchmark.h>

#include "proto/message.hpp"

namespace {

using namespace quillmere::message;

// Builds a listing with `rows` files and a folder at every fourth index from 0, so 100 rows carry
// 25 folders and 0 rows leave both lists empty.
Message listing(int rows) {
  // `dirs` must start out holding an empty list, because the loop pushes through it with `->`.
  FileListOk m{42, {}, std::vector<DirEntry>{}};
  for (int i = 0; i < rows; ++i) {
    m.files.push_back({"사진 " + std::to_string(i) + ".jpg", 1'234'567u + i, 1'767'225'600'000u});
    if (i % 4 == 0) m.dirs->push_back({"폴더 " + std::to_string(i), 1'767'225'600'000u});
  }
  return m;
}

const Message kSmall = MouseMove{-12, 7};
const Message kWelcome =
    Welcome{1, 1, "5f0c1e9a-8d1e-4b8e-9a41-0c7b2d9e4f11", "작업실 PC", Os::Linux,
            {"cursor_view", "view_fit", "view_h264", "input", "open_app"}, std::nullopt, {}};

// DoNotOptimize keeps each result in use, so the compiler cannot drop the call being timed.
void BM_EncodeSmall(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(encode(kSmall));
}
void BM_EncodeWelcome(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(encode(kWelcome));
}
void BM_EncodeListing(benchmark::State& s) {
  // Built before the timed loop, so that only encoding is measured.
  const Message m = listing(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(encode(m));
}
void BM_DecodeSmall(benchmark::State& s) {
  const std::string text = encode(kSmall);
  for (auto _ : s) benchmark::DoNotOptimize(decode(text));
  // Bytes of encoded text over all iterations, which the library turns into a throughput
  // comparable between message sizes.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}
void BM_DecodeWelcome(benchmark::State& s) {
  const std::string text = encode(kWelcome);
  for (auto _ : s) benchmark::DoNotOptimize(decode(text));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}
void BM_DecodeListing(benchmark::State& s) {
  const std::string text = encode(listing(static_cast<int>(s.range(0))));
  for (auto _ : s) benchmark::DoNotOptimize(decode(text));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}

BENCHMARK(BM_EncodeSmall);
BENCHMARK(BM_EncodeWelcome);
// Each Arg reaches listing() as `rows` through range(0); 1000 gives 1000 files and 250 folders.
BENCHMARK(BM_EncodeListing)->Arg(100)->Arg(1000);
BENCHMARK(BM_DecodeSmall);
BENCHMARK(BM_DecodeWelcome);
BENCHMARK(BM_DecodeListing)->Arg(100)->Arg(1000);

}  // namespace
