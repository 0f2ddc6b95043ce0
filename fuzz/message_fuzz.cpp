// Feeds arbitrary text to the message reader: it must never crash, and whatever it accepts must
// write back to a text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/json.hpp"
#include "proto/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = message::decode(text);
  (void)message::peek_id(text);
  if (!decoded.ok()) {
    // Reading is strict: an unknown tag is only reported for well-formed JSON.
    if (decoded.error().kind == message::DecodeError::Kind::UnknownType && !json::parse(text)) {
      std::abort();
    }
    return 0;
  }
  const std::string again = message::encode(*decoded);
  auto back = message::decode(again);
  if (!back.ok() || !(*back == *decoded) || message::encode(*back) != again) std::abort();
  return 0;
}
