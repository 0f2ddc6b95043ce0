/*
 * Writes a pairing record as a link and reads one back under strict rules. PairQr::parse first
 * requires valid UTF-8, which the trimming step depends on, then checks the prefix and hands each
 * part between '&' signs to LinkFields::take. That call converts and stores the value, and the
 * first bad part ends the parse. complete() runs only after the last part, so keys may come in any
 * order. to_uri uses a fixed order and does not validate: a record without hosts or with port 0
 * gives a text that parse refuses.
 */
#include "proto/qr.hpp"

#include <algorithm>

#include "proto/utf8.hpp"

namespace quillmere::qr {
namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::uint32_t kMaxPort = 65'535;
constexpr std::uint32_t kMaxOctet = 255;
constexpr std::size_t kMaxOctetDigits = 3;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Leading and trailing white space removed; `text` must be well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) {
  // These start values mean that nothing was found yet: a text of only white space leaves begin
  // above end and gives an empty view. For " ab " they become 1 and 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Scalar scalar = *utf8::scalar_at(text, pos);
    if (!is_white_space(scalar.value)) {
      begin = std::min(begin, pos);
      end = pos + scalar.length;
    }
    pos += scalar.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A decimal number of at least one digit, leading zeros allowed, no larger than `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char ch : text) {
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Testing after each digit keeps the value from overflowing, at most 65535 * 10 + 9 for a
    // port, however many digits follow.
    if (value > max) return std::nullopt;
  }
  return value;
}

// One part of strict dotted decimal: 1 to 3 digits, no leading zero, 0 to 255.
std::optional<std::uint8_t> parse_octet(std::string_view text) {
  // Refuses "01" and "1000" but lets "0" through; an empty part passes here and fails in
  // parse_decimal.
  if (text.size() > kMaxOctetDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const auto value = parse_decimal(text, kMaxOctet);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == address.size();
    // The first three parts need a dot after them and the fourth must have none: "10.0.0" fails at
    // its third part, "10.0.0.1.1" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_octet(text.substr(0, dot));
    if (!octet) return std::nullopt;
    address[i] = *octet;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return address;
}

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::optional<std::uint8_t> hex_value(char ch) {
  if (is_digit(ch)) return static_cast<std::uint8_t>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<std::uint8_t>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<std::uint8_t>(ch - 'A' + 10);
  return std::nullopt;
}

// "%XX" (either case) gives that byte; every other byte, "+" included, stays as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out += static_cast<char>((*high << 4) | *low);
    // With the loop's own step this passes the whole triple, so a decoded '%' is not decoded
    // again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

bool is_unreserved(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || is_digit(ch) || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~';
}

// Works byte by byte, so a two-byte character becomes two triples. '&' and '%' are escaped too,
// which keeps the name inside its own part of the link and lets percent_decode restore it.
void append_percent_encoded(std::string& out, std::string_view text) {
  for (const char ch : text) {
    if (is_unreserved(ch)) {
      out += ch;
      continue;
    }
    const auto byte = static_cast<unsigned char>(ch);
    out += '%';
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 15];
  }
}

void append_ipv4(std::string& out, const Ipv4& address) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(address[i]);
  }
}

// What the parts of a link have given so far; a later key replaces an earlier one, except
// "h", which adds a host.
struct LinkFields {
  // Points into the text being parsed, so it must not be used after that text is gone.
  std::optional<std::string_view> version;
  std::vector<Ipv4> hosts;
  std::optional<std::uint16_t> port;
  std::optional<pairing::Bytes32> c;
  std::optional<pairing::Bytes16> k;
  std::string name;

  // Takes one "key=value" part; false when it makes the link invalid.
  bool take(std::string_view part) {
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    // Longer and empty keys are skipped; the test also guards key[0] below, which an empty key
    // does not have.
    if (key.size() != 1) return true;
    switch (key[0]) {
      case 'v':
        // Stored unchecked, because only the last version counts: "v=2" followed by "v=1" is
        // accepted. A bad host, port, c, k or name refuses the link at once, even if a later part
        // would replace it.
        version = value;
        return true;
      case 'h':
        return take_host(value);
      case 'p':
        return take_port(value);
      case 'c':
        c = pairing::unb64_32(value);
        return c.has_value();
      case 'k':
        k = unb64_secret(value);
        return k.has_value();
      case 'n':
        return take_name(value);
      default:
        return true;
    }
  }

  bool take_host(std::string_view value) {
    const auto address = parse_ipv4(value);
    // Duplicates count towards the limit, and a fifth host refuses the link rather than being left
    // out as in to_uri.
    if (!address || !is_private(*address) || hosts.size() == kMaxHosts) return false;
    hosts.push_back(*address);
    return true;
  }

  bool take_port(std::string_view value) {
    const auto number = parse_decimal(value, kMaxPort);
    if (!number || *number == 0) return false;
    port = static_cast<std::uint16_t>(*number);
    return true;
  }

  bool take_name(std::string_view value) {
    const auto decoded = percent_decode(value);
    // UTF-8 is checked again after decoding: "%C3" is plain ASCII in the link and becomes a
    // truncated character only here.
    if (!decoded || !utf8::valid(*decoded)) return false;
    name = clean_name(*decoded);
    return true;
  }

  // A missing version compares unequal to kVersion. The name is not required and stays empty when
  // absent.
  bool complete() const { return version == kVersion && !hosts.empty() && port && c && k; }
};

}  // namespace

std::string PairQr::to_uri() const {
  std::string uri(kPrefix);
  uri += "v=";
  uri += kVersion;
  const std::size_t written_hosts = std::min(hosts.size(), kMaxHosts);
  for (std::size_t i = 0; i < written_hosts; ++i) {
    uri += "&h=";
    append_ipv4(uri, hosts[i]);
  }
  uri += "&p=" + std::to_string(port);
  uri += "&c=" + pairing::b64(c);
  uri += "&k=" + pairing::b64(k);
  uri += "&n=";
  append_percent_encoded(uri, name);
  return uri;
}

std::optional<PairQr> PairQr::parse(std::string_view text) {
  // A link is text: bytes that are not UTF-8 make it invalid before any other rule.
  if (!utf8::valid(text)) return std::nullopt;
  text = trim_white_space(text);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view query = text.substr(kPrefix.size());

  LinkFields fields;
  for (;;) {
    const std::size_t amp = query.find('&');
    // An empty query or a trailing '&' still hands over an empty part, which take refuses for its
    // missing '='.
    if (!fields.take(query.substr(0, amp))) return std::nullopt;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!fields.complete()) return std::nullopt;
  return PairQr{std::move(fields.hosts), std::move(fields.name), *fields.c, *fields.k,
                *fields.port};
}

// Counts only the characters it keeps, so dropped controls do not use up the limit, and copies
// whole characters, so the cut cannot fall inside one.
std::string clean_name(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < kMaxNameChars;) {
    const auto scalar = utf8::scalar_at(text, pos);
    if (!scalar) {
      // Skips one byte and tries again from the next, so a valid character after a stray byte is
      // kept.
      ++pos;
      continue;
    }
    if (!is_control(scalar->value)) {
      out.append(text.substr(pos, scalar->length));
      ++kept;
    }
    pos += scalar->length;
  }
  return out;
}

std::optional<pairing::Bytes16> unb64_secret(std::string_view text) {
  pairing::Bytes16 bytes{};
  if (!pairing::unb64_exact(text, bytes)) return std::nullopt;
  return bytes;
}

pairing::Bytes16 random_secret() {
  pairing::Bytes16 secret{};
  pairing::random_bytes(secret);
  return secret;
}

}  // namespace quillmere::qr
