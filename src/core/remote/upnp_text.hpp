#pragma once
// The text routines of the UPnP client: the URL, HTTP, SSDP and XML pieces it reads and writes,
// by plain text search (no general HTTP or XML parser: routers' answers are read exactly as far
// as the client needs). Pure functions, fed by the fuzzers.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::upnp_text {

namespace asio = boost::asio;

struct HttpUrl {
  asio::ip::address_v4 host;
  std::uint16_t port = 0;
  std::string path;  // begins with "/"
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

struct WanService {
  std::string service_type;
  std::string control_url;
  friend bool operator==(const WanService&, const WanService&) = default;
};

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
// Unicode white space trimmed from both ends (of valid UTF-8).
std::string_view trim(std::string_view text);
// "http://a.b.c.d[:port][/path]" with a dotted-decimal IPv4 host.
std::optional<HttpUrl> parse_http_url(std::string_view url);
// Dotted decimal, four numbers 0 to 255 without leading zeros.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);
// Decimal u16 with an optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view text);
// The search request for one target, byte for byte.
std::string search_request(std::string_view target);
// The value of the first "location" header line of an SSDP answer (already decoded), trimmed.
std::optional<std::string> location_of(std::string_view answer);
// Splits a collected HTTP answer into status and body (dechunked when the head says chunked);
// nothing when it has no end of head or no readable status.
std::optional<HttpAnswer> read_http_answer(std::string_view bytes);
// Decodes a chunked body as far as it is whole; trailers are never read.
std::string dechunk(std::string_view text);
// The trimmed text between the first "<name>" and the next "</name>".
std::optional<std::string_view> tag(std::string_view text, std::string_view name);
// The first WANIPConnection service of a description, else its first WANPPPConnection one.
std::optional<WanService> find_wan_service(std::string_view description);
// False for addresses a phone outside could not reach (private, shared, reserved ranges).
bool is_public(const asio::ip::address_v4& address);

}  // namespace quillmere::upnp_text
