// Feeds arbitrary bytes to the rules for names and paths that phones send. Whatever they accept
// must keep to their promises: valid UTF-8 in NFC, no separator, never "." or "..", within the
// length limits; and accepting must not depend on the form the text arrived in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/files/files.hpp"
#include "proto/utf8.hpp"

namespace {

using namespace quillmere;

bool separator_free(std::string_view text) {
  return text.find_first_of("/\\:") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

void check_name(std::string_view text) {
  const auto name = files::check_name(text);
  if (!name) {
    if (name.error() != files::FileErrorReason::BadName) __builtin_trap();
    return;
  }
  const std::string& out = *name;
  if (!utf8::valid(out) || files::wire_name(out) != out) __builtin_trap();
  if (out.empty() || out.size() > files::kMaxNameBytes || out == "." || out == "..") __builtin_trap();
  if (!separator_free(out) || files::reserved(out) || out.ends_with(files::kPartSuffix)) __builtin_trap();
  // Idempotent: the accepted name is accepted as itself.
  const auto again = files::check_name(out);
  if (!again || *again != out) __builtin_trap();
}

void check_path(std::string_view text) {
  const auto parts = files::check_path(text);
  if (!parts) return;
  if (text.size() > files::kMaxPathBytes || parts->size() > files::kMaxPathParts) __builtin_trap();
  std::string joined;
  for (const std::string& part : *parts) {
    if (!files::plain_part(part) || !separator_free(part) || part == "." || part == "..") __builtin_trap();
    if (!utf8::valid(part)) __builtin_trap();
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  if (joined != text) __builtin_trap();
}

void check_keys(std::string_view text) {
  if (const auto key = files::part_key(text)) {
    if (!files::resume_key(*key) || !text.ends_with(files::kPartSuffix)) __builtin_trap();
  }
  const std::string key = files::path_key(std::string(text));
  if (!utf8::valid(key)) __builtin_trap();
  if (!files::under(std::string(text), std::string(text))) __builtin_trap();
  if (const auto wire = files::wire_name(std::string(text))) {
    if (!utf8::valid(*wire) || files::wire_name(*wire) != *wire) __builtin_trap();
  } else if (utf8::valid(text)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_name(text);
  check_path(text);
  check_keys(text);
  (void)files::reserved(text);
  return 0;
}
