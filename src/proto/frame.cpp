#include "proto/frame.hpp"

#include <algorithm>
#include <concepts>

namespace quillmere::frame {
namespace {

constexpr std::size_t kFlagsOffset = 16;

template <std::unsigned_integral T>
void put_be(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

template <std::unsigned_integral T>
T get_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

bool starts_with(ByteView frame, const Magic& magic) {
  return frame.size() >= magic.size() && std::equal(magic.begin(), magic.end(), frame.begin());
}

// The frame's bytes after a header of `header_bytes`, when they number 1 to `max_data_bytes`.
std::optional<ByteView> data_after(ByteView frame, const Magic& magic, std::size_t header_bytes,
                                   std::size_t max_data_bytes) {
  if (!starts_with(frame, magic)) return std::nullopt;
  if (frame.size() <= header_bytes || frame.size() - header_bytes > max_data_bytes) {
    return std::nullopt;
  }
  return frame.subspan(header_bytes);
}

// One allocation of the final size, the header, then the payload.
template <std::size_t N>
Bytes concat(const std::array<std::uint8_t, N>& header, ByteView payload) {
  Bytes frame;
  frame.reserve(N + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Turns the front of a "QMV1" frame into a "QMH1" header, in place.
void mark_video(std::span<std::uint8_t, kPictureHeaderBytes> header, bool key_frame) {
  std::copy(kVideoMagic.begin(), kVideoMagic.end(), header.begin());
  if (key_frame) header[kFlagsOffset] |= kFlagKeyFrame;
}

}  // namespace

PictureHeader picture_header(const FrameHeader& header) {
  PictureHeader out{};  // the three reserved bytes stay zero
  std::copy(kPictureMagic.begin(), kPictureMagic.end(), out.begin());
  put_be(&out[4], header.sequence);
  put_be(&out[8], header.width);
  put_be(&out[10], header.height);
  put_be(&out[12], header.pointer_x);
  put_be(&out[14], header.pointer_y);
  out[kFlagsOffset] = header.flags;
  return out;
}

PictureHeader video_header(const FrameHeader& header, bool key_frame) {
  PictureHeader out = picture_header(header);
  mark_video(out, key_frame);
  return out;
}

FileChunkHeader file_chunk_header(std::uint32_t transfer, std::uint64_t offset) {
  FileChunkHeader out{};
  std::copy(kFileChunkMagic.begin(), kFileChunkMagic.end(), out.begin());
  put_be(&out[4], transfer);
  put_be(&out[8], offset);
  return out;
}

Bytes encode_frame(const FrameHeader& header, ByteView jpeg) {
  return concat(picture_header(header), jpeg);
}

Bytes encode_video_frame(const FrameHeader& header, bool key_frame, ByteView h264) {
  Bytes frame = encode_frame(header, h264);
  mark_video(std::span(frame).first<kPictureHeaderBytes>(), key_frame);
  return frame;
}

Bytes encode_file_chunk(std::uint32_t transfer, std::uint64_t offset, ByteView data) {
  return concat(file_chunk_header(transfer, offset), data);
}

Bytes encode_rdp(ByteView data) { return concat(kRdpMagic, data); }

std::optional<FileChunk> decode_file_chunk(ByteView frame) {
  const auto data = data_after(frame, kFileChunkMagic, kFileChunkHeaderBytes,
                               kMaxFileChunkDataBytes);
  if (!data) return std::nullopt;
  return FileChunk{get_be<std::uint32_t>(&frame[4]), get_be<std::uint64_t>(&frame[8]), *data};
}

std::optional<ByteView> decode_rdp(ByteView frame) {
  return data_after(frame, kRdpMagic, kRdpHeaderBytes, kMaxRdpDataBytes);
}

}  // namespace quillmere::frame
