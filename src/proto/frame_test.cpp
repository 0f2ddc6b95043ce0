#include "proto/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace quillmere::frame {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// A frame of `total` bytes starting with the first four characters of `magic` (fewer when the
// frame is shorter), the rest a counting pattern so that misplaced views show.
Bytes frame_of(std::string_view magic, std::size_t total) {
  Bytes frame(total);
  for (std::size_t i = 0; i < total; ++i) {
    frame[i] = i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : static_cast<std::uint8_t>(i);
  }
  return frame;
}

Bytes pattern(std::size_t n) { return frame_of("", n); }

// ---- picture frames --------------------------------------------------------------------------

TEST(PictureFrame, HeaderFieldsAreBigEndianAtTheirOffsets) {
  struct Case {
    FrameHeader header;
    std::array<std::uint8_t, 20> bytes;
  };
  const Case cases[] = {
      {{}, {'Q', 'M', 'V', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x01020304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x01},
       {'Q', 'M', 'V', '1', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 0, 0, 0}},
      // Largest values; pointer outside the picture on both axes.
      {{kU32Max, 0xFFFF, 0xFFFF, kPointerOutside, kPointerOutside, 0x03},
       {'Q', 'M', 'V', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        3, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.sequence);
    EXPECT_THAT(encode_frame(c.header, {}), ElementsAreArray(c.bytes));
    EXPECT_THAT(picture_header(c.header), ElementsAreArray(c.bytes));
  }
}

TEST(PictureFrame, PayloadFollowsTheHeaderUnchanged) {
  const Bytes jpeg = pattern(1000);
  const Bytes frame = encode_frame({7, 640, 480, 1, 2, 0}, jpeg);
  ASSERT_EQ(frame.size(), 20 + jpeg.size());
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), frame.begin() + 20));
}

TEST(VideoFrame, KeyFrameIsOredIntoFlagsAndOnlyMagicAndFlagsDiffer) {
  struct Case {
    std::uint8_t flags;
    bool key_frame;
    std::uint8_t written;
  };
  const Case cases[] = {
      {0, false, 0}, {0, true, 2}, {1, false, 1}, {1, true, 3},
      {2, false, 2},  // a key-frame bit already in the header stays set
      {3, true, 3},
  };
  const Bytes h264{0, 0, 0, 1, 0x67, 0x42};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.flags) << " key " << c.key_frame);
    const FrameHeader header{0xA1B2C3D4, 1920, 1080, 100, kPointerOutside, c.flags};
    const Bytes still = encode_frame(header, h264);
    const Bytes video = encode_video_frame(header, c.key_frame, h264);
    ASSERT_EQ(video.size(), still.size());
    EXPECT_THAT(std::span(video).first(4), ElementsAre('Q', 'M', 'H', '1'));
    EXPECT_EQ(video[16], c.written);
    Bytes expected = still;
    std::copy(kVideoMagic.begin(), kVideoMagic.end(), expected.begin());
    expected[16] = c.written;
    EXPECT_EQ(video, expected);
    EXPECT_THAT(video_header(header, c.key_frame), ElementsAreArray(std::span(video).first(20)));
  }
}

// ---- file chunks -----------------------------------------------------------------------------

TEST(FileChunk, LayoutIsMagicTransferOffsetData) {
  EXPECT_THAT(encode_file_chunk(0x01020304, 0x05060708090A0B0C, Bytes{0xEE}),
              ElementsAre('Q', 'M', 'F', '1', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE));
  // Offset 1: only the last offset byte is set.
  EXPECT_THAT(encode_file_chunk(0, 1, {}),
              ElementsAre('Q', 'M', 'F', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(file_chunk_header(kU32Max, kU64Max),
              ElementsAre('Q', 'M', 'F', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF));
}

TEST(FileChunk, RoundTripKeepsTransferOffsetAndData) {
  struct Case {
    std::uint32_t transfer;
    std::uint64_t offset;
    std::size_t data_bytes;
  };
  const Case cases[] = {
      {1, 0, 1},
      {kU32Max, kU64Max, kMaxFileChunkDataBytes},
      {0x80000000, 0x8000000000000000, 16'384},  // top bits catch sign and width mistakes
      {0x00FF00FF, 0x00000001FFFFFFFF, 2},        // offset above 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const Bytes data = pattern(c.data_bytes);
    const Bytes frame = encode_file_chunk(c.transfer, c.offset, data);
    EXPECT_EQ(frame.size(), 16 + data.size());
    const auto chunk = decode_file_chunk(frame);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->transfer, c.transfer);
    EXPECT_EQ(chunk->offset, c.offset);
    EXPECT_TRUE(std::ranges::equal(chunk->data, data));
  }
}

TEST(FileChunk, DecodeAcceptsOneTo65536DataBytesAsAViewIntoTheFrame) {
  struct Case {
    std::size_t total;
    bool accepted;
  };
  const Case cases[] = {
      {0, false},     {1, false},     {3, false},     {4, false},  // too short for a header
      {15, false},    {16, false},                                  // header without data
      {17, true},     {65'552, true},                               // 1 and 65,536 data bytes
      {65'553, false},                                              // one byte too many
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const Bytes frame = frame_of("QMF1", c.total);
    const auto chunk = decode_file_chunk(frame);
    ASSERT_EQ(chunk.has_value(), c.accepted);
    if (!chunk) continue;
    EXPECT_EQ(chunk->data.data(), frame.data() + 16);
    EXPECT_EQ(chunk->data.size(), c.total - 16);
  }
}

TEST(FileChunk, DecodeRequiresTheExactMagic) {
  for (std::string_view magic : {"QMR1", "QMV1", "QMH1", "qmf1", "QMf1", "QMF2", "XMF1"}) {
    SCOPED_TRACE(magic);
    const Bytes frame = frame_of(magic, 100);
    EXPECT_FALSE(decode_file_chunk(frame));
  }
}

// ---- remote desktop --------------------------------------------------------------------------

TEST(RdpFrame, LayoutIsMagicThenDataAsItIs) {
  EXPECT_THAT(encode_rdp(Bytes{0, 0xFF, 'Q'}), ElementsAre('Q', 'M', 'R', '1', 0, 0xFF, 'Q'));
  EXPECT_THAT(encode_rdp({}), ElementsAre('Q', 'M', 'R', '1'));
}

TEST(RdpFrame, DecodeAcceptsOneTo32768DataBytesAsAViewIntoTheFrame) {
  struct Case {
    std::size_t total;
    bool accepted;
  };
  const Case cases[] = {
      {0, false},     {1, false},     {3, false},
      {4, false},                     // magic only
      {5, true},      {32'772, true},  // 1 and 32,768 data bytes
      {32'773, false},                 // one byte too many
      {65'552, false},                 // a full file chunk's length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const Bytes frame = frame_of("QMR1", c.total);
    const auto data = decode_rdp(frame);
    ASSERT_EQ(data.has_value(), c.accepted);
    if (!data) continue;
    EXPECT_EQ(data->data(), frame.data() + 4);
    EXPECT_EQ(data->size(), c.total - 4);
  }
}

TEST(RdpFrame, DecodeRequiresTheExactMagic) {
  for (std::string_view magic : {"QMF1", "QMV1", "qmr1", "QMR0", "RMQ1"}) {
    SCOPED_TRACE(magic);
    const Bytes frame = frame_of(magic, 100);
    EXPECT_FALSE(decode_rdp(frame));
  }
}

// ---- writers and readers together ------------------------------------------------------------

// The writers never refuse a length; the readers then refuse what is out of bounds.
TEST(Frames, WritersAcceptAnyLengthThatReadersThenJudge) {
  struct Case {
    std::size_t data_bytes;
    bool rdp_accepted;
    bool chunk_accepted;
  };
  const Case cases[] = {
      {0, false, false},
      {kMaxRdpDataBytes, true, true},
      {kMaxRdpDataBytes + 1, false, true},
      {kMaxFileChunkDataBytes, false, true},
      {kMaxFileChunkDataBytes + 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_bytes);
    const Bytes data = pattern(c.data_bytes);
    const Bytes rdp = encode_rdp(data);
    const Bytes chunk = encode_file_chunk(1, 0, data);
    EXPECT_EQ(rdp.size(), 4 + data.size());
    EXPECT_EQ(chunk.size(), 16 + data.size());
    EXPECT_EQ(decode_rdp(rdp).has_value(), c.rdp_accepted);
    EXPECT_EQ(decode_file_chunk(chunk).has_value(), c.chunk_accepted);
  }
  const Bytes picture = pattern(kMaxPictureFrameBytes);
  EXPECT_EQ(encode_frame({}, picture).size(), 20 + picture.size());
}

TEST(Frames, SeparateHeaderAndPayloadMatchTheWholeFrame) {
  const Bytes payload = pattern(300);
  const FrameHeader header{42, 800, 600, 10, 20, kFlagSharp};
  const auto joined = [&](const auto& head) {
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  EXPECT_EQ(joined(picture_header(header)), encode_frame(header, payload));
  EXPECT_EQ(joined(video_header(header, true)), encode_video_frame(header, true, payload));
  EXPECT_EQ(joined(file_chunk_header(9, 1 << 20)), encode_file_chunk(9, 1 << 20, payload));
  EXPECT_EQ(joined(kRdpMagic), encode_rdp(payload));
}

}  // namespace
}  // namespace quillmere::frame
