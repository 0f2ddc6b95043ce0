#pragma once
// UTF-16 code units to code points, for the text that key events carry.

#include <string>
#include <string_view>

namespace quillmere::utf16 {

// The code points of `units`; a lone surrogate becomes U+FFFD.
std::u32string code_points(std::u16string_view units);

}  // namespace quillmere::utf16
