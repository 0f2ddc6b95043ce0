#pragma once
// Binary frames of a phone connection: a 4-byte magic ("QM", a kind letter, "1"), a fixed
// big-endian header and the payload.
//
//   "QMV1" JPEG picture    magic, sequence u32, width, height, pointer x, pointer y (u16 each),
//   "QMH1" H.264 picture   flags u8, 3 zero bytes (20-byte header), then the picture
//   "QMF1" file chunk      magic, transfer u32, offset u64 (16-byte header), then 1 to 65,536 bytes
//   "QMR1" remote desktop  magic, then 1 to 32,768 tunnel bytes
//
// The writers accept any payload length and never fail; each allocates the frame once and copies
// the payload once. Callers that send header and payload as two buffers use the *_header
// functions instead. The readers check only magic and length, copy nothing and return views into
// the received frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::frame {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Magic = std::array<std::uint8_t, 4>;

inline constexpr Magic kPictureMagic{'Q', 'M', 'V', '1'};
inline constexpr Magic kVideoMagic{'Q', 'M', 'H', '1'};
inline constexpr Magic kFileChunkMagic{'Q', 'M', 'F', '1'};
inline constexpr Magic kRdpMagic{'Q', 'M', 'R', '1'};

inline constexpr std::size_t kPictureHeaderBytes = 20;
inline constexpr std::size_t kFileChunkHeaderBytes = 16;
inline constexpr std::size_t kRdpHeaderBytes = 4;

inline constexpr std::size_t kMaxFileChunkDataBytes = 65'536;
inline constexpr std::size_t kMaxRdpDataBytes = 32'768;
// No picture frame sent is longer than this, header included.
inline constexpr std::size_t kMaxPictureFrameBytes = 2'097'152;

// Pointer coordinate of a pointer outside the picture on that axis (-1 as signed 16-bit).
inline constexpr std::uint16_t kPointerOutside = 0xFFFF;

// Picture flags; bits 2 to 7 are always zero.
inline constexpr std::uint8_t kFlagSharp = 1;
inline constexpr std::uint8_t kFlagKeyFrame = 2;  // H.264 only

// Header values of a picture frame, as its writer supplies them.
struct FrameHeader {
  std::uint32_t sequence = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  std::uint8_t flags = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// A received file chunk; `data` points into the frame it was read from.
struct FileChunk {
  std::uint32_t transfer = 0;
  std::uint64_t offset = 0;
  ByteView data;
};

using PictureHeader = std::array<std::uint8_t, kPictureHeaderBytes>;
using FileChunkHeader = std::array<std::uint8_t, kFileChunkHeaderBytes>;

// "QMV1" header; the JPEG image follows it.
PictureHeader picture_header(const FrameHeader& header);
// "QMH1" header: as picture_header, with the key-frame bit OR-ed into the flags.
PictureHeader video_header(const FrameHeader& header, bool key_frame);
// "QMF1" header; the file bytes follow it.
FileChunkHeader file_chunk_header(std::uint32_t transfer, std::uint64_t offset);

// "QMV1" frame of 20 + jpeg.size() bytes.
Bytes encode_frame(const FrameHeader& header, ByteView jpeg);
// "QMH1" frame: the "QMV1" frame with its magic replaced and the key-frame bit OR-ed in.
Bytes encode_video_frame(const FrameHeader& header, bool key_frame, ByteView h264);
// "QMF1" frame of 16 + data.size() bytes.
Bytes encode_file_chunk(std::uint32_t transfer, std::uint64_t offset, ByteView data);
// "QMR1" frame of 4 + data.size() bytes.
Bytes encode_rdp(ByteView data);

// A "QMF1" frame with 1 to 65,536 data bytes (17 to 65,552 bytes in all); none otherwise.
std::optional<FileChunk> decode_file_chunk(ByteView frame);
// The tunnel bytes of a "QMR1" frame with 1 to 32,768 of them; none otherwise.
std::optional<ByteView> decode_rdp(ByteView frame);

// The readers return views into their input: a temporary buffer would leave them dangling.
std::optional<FileChunk> decode_file_chunk(const Bytes&&) = delete;
std::optional<ByteView> decode_rdp(const Bytes&&) = delete;

}  // namespace quillmere::frame
