#include "platform/utf16.hpp"

namespace quillmere::utf16 {

namespace {

bool high(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool low(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

std::u32string code_points(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (high(u) && i + 1 < units.size() && low(units[i + 1])) {
      out.push_back(0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(units[i + 1]) - 0xdc00));
      ++i;
    } else if (high(u) || low(u)) {
      out.push_back(0xfffd);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace quillmere::utf16
