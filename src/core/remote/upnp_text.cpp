#include "core/remote/upnp_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

#include "proto/utf8.hpp"

namespace quillmere::upnp_text {

namespace {

bool is_white(std::string_view text, std::size_t pos, std::size_t* length) {
  const auto scalar = utf8::scalar_at(text, pos);
  *length = scalar ? scalar->length : 1;
  return scalar && u_isUWhiteSpace(static_cast<UChar32>(scalar->value));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The white-space-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const bool white = is_white(text, pos, &length);
    if (white && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Lines split at LF, a CR before the LF dropped.
template <class F>
bool for_each_line(std::string_view text, F&& f) {
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lf == std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return true;
    if (lf == std::string_view::npos) return false;
    text.remove_prefix(lf + 1);
  }
}

// Decimal or hexadecimal digits with an optional leading "+", without overflow past `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    if (!is_white(text, pos, &length)) {
      begin = std::min(begin, pos);
      end = pos + length;
    }
    pos += length;
  }
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  const auto value = parse_unsigned(text, 10, 65'535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const std::string_view number = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    unsigned octet = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return asio::ip::address_v4(value);
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= 6 || !url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::uint16_t port = 80;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto parsed = parse_u16(authority.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  const auto address = parse_ipv4(host);
  if (!address) return std::nullopt;
  return HttpUrl{*address, port, path};
}

std::string search_request(std::string_view target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n",
      target);
}

std::optional<std::string> location_of(std::string_view answer) {
  std::optional<std::string> found;
  for_each_line(answer, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!ascii_iequals(trim(line.substr(0, colon)), "location")) return false;
    found = std::string(trim(line.substr(colon + 1)));
    return true;
  });
  return found;
}

std::string dechunk(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t crlf = text.find("\r\n");
    if (crlf == std::string_view::npos) break;
    std::string_view size_line = text.substr(0, crlf);
    size_line = trim(size_line.substr(0, size_line.find(';')));
    if (size_line.empty() || size_line == "+" || size_line == "-") break;
    const auto size = parse_unsigned(size_line, 16, UINT64_MAX);
    if (!size || *size == 0) break;
    const std::string_view data = text.substr(crlf + 2);
    if (*size > data.size()) break;
    // The chunk must end on a character boundary of the decoded text.
    if (*size < data.size() && (static_cast<unsigned char>(data[*size]) & 0xC0) == 0x80) break;
    out.append(data.substr(0, *size));
    text = data.substr(*size);
    if (text.starts_with("\r\n")) text.remove_prefix(2);
  }
  return out;
}

std::optional<HttpAnswer> read_http_answer(std::string_view bytes) {
  const std::string text = decode_lossy(bytes);
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string_view head = std::string_view(text).substr(0, end);
  const std::string_view body = std::string_view(text).substr(end + 4);
  const auto head_words = words(head);
  if (head_words.size() < 2) return std::nullopt;
  const auto status = parse_u16(head_words[1]);
  if (!status) return std::nullopt;
  const bool chunked = for_each_line(head, [](std::string_view line) {
    std::string lower(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos;
  });
  return HttpAnswer{*status, chunked ? dechunk(body) : std::string(body)};
}

std::optional<std::string_view> tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t inner = start + open.size();
  const std::size_t stop = text.find(close, inner);
  if (stop == std::string_view::npos) return std::nullopt;
  return trim(text.substr(inner, stop - inner));
}

std::optional<WanService> find_wan_service(std::string_view description) {
  std::optional<WanService> fallback;
  while (true) {
    const std::size_t open = description.find("<service>");
    if (open == std::string_view::npos) break;
    const std::size_t inner = open + std::string_view("<service>").size();
    const std::size_t close = description.find("</service>", inner);
    if (close == std::string_view::npos) break;
    const std::string_view block = description.substr(inner, close - inner);
    description.remove_prefix(close);
    const auto type = tag(block, "serviceType");
    const auto control = tag(block, "controlURL");
    if (!type || !control) continue;
    if (type->find(":service:WANIPConnection:") != std::string_view::npos) {
      return WanService{std::string(*type), std::string(*control)};
    }
    if (!fallback && type->find(":service:WANPPPConnection:") != std::string_view::npos) {
      fallback = WanService{std::string(*type), std::string(*control)};
    }
  }
  return fallback;
}

bool is_public(const asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  const std::uint32_t first = a >> 24;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
  return !(in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10) ||
           in(0xC0000000, 24) || in(0xC6120000, 15));
}

}  // namespace quillmere::upnp_text
