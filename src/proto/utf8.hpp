#pragma once
// UTF-8 scalars: strict decoding (no overlong forms, no surrogates, at most U+10FFFF) and encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::utf8 {

struct Scalar {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 form
};

// The well-formed scalar starting at `pos` (which must lie inside `text`), or none.
std::optional<Scalar> scalar_at(std::string_view text, std::size_t pos);

// True when all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t value);

}  // namespace quillmere::utf8
