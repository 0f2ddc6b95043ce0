// Feeds arbitrary bytes to every frame reader. Whatever a reader accepts must be a view into the
// input within the data bounds and must write back to exactly the input; the same bytes written
// as a frame's payload must read back unchanged when their length is within bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/frame.hpp"

namespace frame = quillmere::frame;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_bytes(frame::ByteView a, frame::ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool points_into(frame::ByteView part, frame::ByteView whole, std::size_t at) {
  return part.data() == whole.data() + at && part.size() == whole.size() - at;
}

void read_file_chunk(frame::ByteView input) {
  const auto chunk = frame::decode_file_chunk(input);
  if (!chunk) return;
  check(points_into(chunk->data, input, frame::kFileChunkHeaderBytes));
  check(!chunk->data.empty() && chunk->data.size() <= frame::kMaxFileChunkDataBytes);
  check(same_bytes(frame::encode_file_chunk(chunk->transfer, chunk->offset, chunk->data), input));
}

void read_rdp(frame::ByteView input) {
  const auto data = frame::decode_rdp(input);
  if (!data) return;
  check(points_into(*data, input, frame::kRdpHeaderBytes));
  check(!data->empty() && data->size() <= frame::kMaxRdpDataBytes);
  check(same_bytes(frame::encode_rdp(*data), input));
}

void write_then_read(frame::ByteView payload) {
  const bool rdp_fits = !payload.empty() && payload.size() <= frame::kMaxRdpDataBytes;
  const frame::Bytes rdp_frame = frame::encode_rdp(payload);
  const auto rdp = frame::decode_rdp(rdp_frame);
  check(rdp.has_value() == rdp_fits);
  if (rdp) check(same_bytes(*rdp, payload));

  const bool chunk_fits = !payload.empty() && payload.size() <= frame::kMaxFileChunkDataBytes;
  // Transfer and offset taken from the input too, so every bit pattern gets written.
  std::uint64_t offset = 0;
  if (!payload.empty()) std::memcpy(&offset, payload.data(), std::min(payload.size(), sizeof offset));
  const auto transfer = static_cast<std::uint32_t>(offset ^ (offset >> 29));
  const frame::Bytes chunk_frame = frame::encode_file_chunk(transfer, offset, payload);
  const auto chunk = frame::decode_file_chunk(chunk_frame);
  check(chunk.has_value() == chunk_fits);
  if (chunk) {
    check(chunk->transfer == transfer && chunk->offset == offset);
    check(same_bytes(chunk->data, payload));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const frame::ByteView input(data, size);
  read_file_chunk(input);
  read_rdp(input);
  write_then_read(input);
  return 0;
}
