#include "core/view/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>

namespace quillmere::jpeg {

struct Encoder::Handle {
  tjhandle compressor = nullptr;
  unsigned char* buffer = nullptr;  // room for the worst case of the largest picture so far
  unsigned long capacity = 0;

  ~Handle() {
    tjFree(buffer);
    if (compressor) tjDestroy(compressor);
  }
};

Encoder::Encoder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder, std::string> Encoder::create() {
  auto handle = std::make_unique<Handle>();
  handle->compressor = tjInitCompress();
  if (!handle->compressor) return Err(std::string(tjGetErrorStr2(nullptr)));
  return Encoder(std::move(handle));
}

Result<std::span<const std::uint8_t>, std::string> Encoder::encode_bgra(std::span<const std::uint8_t> pixels,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        std::uint8_t quality) {
  if (width == 0 || height == 0 || pixels.size() < std::size_t{width} * height * 4) {
    return Err(std::string("jpeg: picture size does not match its pixels"));
  }
  const unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return Err(std::string(tjGetErrorStr2(nullptr)));
  if (needed > handle_->capacity) {
    tjFree(handle_->buffer);
    handle_->capacity = 0;
    handle_->buffer = tjAlloc(static_cast<int>(needed));
    if (!handle_->buffer) return Err(std::string("jpeg: out of memory"));
    handle_->capacity = needed;
  }
  unsigned long size = handle_->capacity;
  const int failed = tjCompress2(handle_->compressor, pixels.data(), static_cast<int>(width),
                                 static_cast<int>(width * 4), static_cast<int>(height), TJPF_BGRA, &handle_->buffer,
                                 &size, TJSAMP_420, std::clamp<int>(quality, 1, 100), TJFLAG_NOREALLOC);
  if (failed) return Err(std::string(tjGetErrorStr2(handle_->compressor)));
  return std::span<const std::uint8_t>(handle_->buffer, size);
}

}  // namespace quillmere::jpeg
