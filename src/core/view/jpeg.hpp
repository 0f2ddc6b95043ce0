#pragma once
// JPEG compression of BGRA pixels (TurboJPEG, 4:2:0).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"

namespace quillmere::jpeg {

// One compressor and its output buffer, reused from picture to picture. Used by one thread at a
// time; it may move between threads.
class Encoder {
 public:
  static Result<Encoder, std::string> create();

  // The picture at `quality` (1..100), valid until the next call. `pixels` holds width x
  // height x 4 bytes.
  Result<std::span<const std::uint8_t>, std::string> encode_bgra(std::span<const std::uint8_t> pixels,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint8_t quality);

 private:
  struct Handle;
  explicit Encoder(std::unique_ptr<Handle> handle);

 public:
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

 private:
  std::unique_ptr<Handle> handle_;
};

}  // namespace quillmere::jpeg
