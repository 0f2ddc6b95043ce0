// Frame writing and reading at the sizes a session sees most: a 200 KB JPEG picture and a
// 16 KiB file chunk.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "proto/frame.hpp"

namespace frame = quillmere::frame;

namespace {

constexpr std::size_t kPictureBytes = 200'000;
constexpr std::size_t kChunkBytes = 16'384;

// Multiplying by the odd 31 and keeping the low byte runs through all 256 values before repeating,
// so the content is the same on every run: index 9 gives 279, stored as 23.
frame::Bytes filler(std::size_t n) {
  frame::Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return bytes;
}

const frame::FrameHeader kHeader{1234, 1920, 1080, 640, 360, frame::kFlagSharp};

void BM_EncodePictureFrame(benchmark::State& state) {
  const frame::Bytes jpeg = filler(kPictureBytes);
  for (auto _ : state) benchmark::DoNotOptimize(frame::encode_frame(kHeader, jpeg));
  // Counts payload bytes only, so the throughput leaves out what the encoder adds around them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictureBytes));
}
BENCHMARK(BM_EncodePictureFrame);

void BM_EncodeVideoFrame(benchmark::State& state) {
  const frame::Bytes h264 = filler(kPictureBytes);
  for (auto _ : state) benchmark::DoNotOptimize(frame::encode_video_frame(kHeader, true, h264));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictureBytes));
}
BENCHMARK(BM_EncodeVideoFrame);

void BM_EncodeFileChunk(benchmark::State& state) {
  const frame::Bytes data = filler(kChunkBytes);
  // Moves on by one chunk per iteration (0, 16384, 32768), so successive calls encode different
  // offsets, as in a running transfer.
  std::uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame::encode_file_chunk(7, offset, data));
    offset += kChunkBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_EncodeFileChunk);

void BM_DecodeFileChunk(benchmark::State& state) {
  const frame::Bytes chunk = frame::encode_file_chunk(7, 1 << 20, filler(kChunkBytes));
  for (auto _ : state) {
    frame::ByteView received = chunk;
    // Makes the compiler assume the view may have changed, so it cannot decode once and reuse the
    // result across iterations. The view borrows from chunk, which must outlive the loop.
    benchmark::DoNotOptimize(received);
    benchmark::DoNotOptimize(frame::decode_file_chunk(received));
  }
}
BENCHMARK(BM_DecodeFileChunk);

}  // namespace
