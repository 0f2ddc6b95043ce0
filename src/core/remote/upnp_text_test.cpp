#include "core/remote/upnp_text.hpp"

#include <gtest/gtest.h>

namespace quillmere::upnp_text {
namespace {

TEST(UpnpText, HttpUrlsReadOnlyDottedHostsWithAValidPort) {
  struct Case {
    const char* url;
    std::optional<HttpUrl> want;
  };
  const auto ip = [](const char* text) { return asio::ip::make_address_v4(text); };
  const Case cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", HttpUrl{ip("10.0.0.1"), 5000, "/rootDesc.xml"}},
      {"http://10.0.0.1", HttpUrl{ip("10.0.0.1"), 80, "/"}},
      {"http://10.0.0.1:+8080", HttpUrl{ip("10.0.0.1"), 8080, "/"}},
      {"http://10.0.0.1:65535/a:b/c", HttpUrl{ip("10.0.0.1"), 65535, "/a:b/c"}},
      {"http://10.0.0.1:65536/", std::nullopt},
      {"http://10.0.0.1:/", std::nullopt},
      {"http://10.0.0.1:+/", std::nullopt},
      {"http://10.0.0.1:-1/", std::nullopt},
      {"http://10.0.0.1:80x/", std::nullopt},
      {"http://router.lan:5000/", std::nullopt},
      {"http://[fe80::1]:5000/", std::nullopt},
      {"http://010.0.0.1/", std::nullopt},
      {"http://10.0.0.256/", std::nullopt},
      {"http://10.0.0/", std::nullopt},
      {"HTTP://10.0.0.1/", std::nullopt},
      {"https://10.0.0.1/", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_http_url(c.url), c.want) << c.url;
}

TEST(UpnpText, TheSearchRequestIsByteExact) {
  EXPECT_EQ(search_request("urn:x"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: urn:x\r\n\r\n");
}

TEST(UpnpText, TheFirstLocationLineInAnyCaseDecides) {
  EXPECT_EQ(location_of("HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1/a\r\n\r\n"), "http://10.0.0.1/a");
  EXPECT_EQ(location_of("HTTP/1.1 200 OK\nnoColon\n  Location \t:  http://10.0.0.1/b  \r\nlocation: http://x/\n"),
            "http://10.0.0.1/b");
  EXPECT_EQ(location_of("HTTP/1.1 200 OK\r\nlocations: http://10.0.0.1/\r\n"), std::nullopt);
  EXPECT_EQ(location_of("location:http://10.0.0.1/c"), "http://10.0.0.1/c") << "the last line without LF";
}

TEST(UpnpText, ChunkedBodiesDecodeAsFarAsTheyAreWhole) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"extensions and blanks", " 4;name=v \r\nWiki\r\nA\r\n0123456789\r\n0\r\n", "Wiki0123456789"},
      {"a plus sign", "+3\r\nabc\r\n0\r\n", "abc"},
      {"a cut last chunk is dropped", "3\r\nabc\r\n10\r\nshort", "abc"},
      {"a bad digit stops", "3\r\nabc\r\nzz\r\nmore\r\n", "abc"},
      {"a lone sign stops", "-\r\nabc\r\n", ""},
      {"an overflow stops", "1ffffffffffffffff\r\nabc\r\n", ""},
      {"no line end", "3", ""},
      {"no CRLF after the data", "3\r\nabc4\r\ndefg\r\n", "abcdefg"},
      {"a chunk ending inside a character", "1\r\n\xc3\xa9\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dechunk(c.in), c.want) << c.name;
}

TEST(UpnpText, AnswersSplitIntoStatusAndBody) {
  const auto plain = read_http_answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "hi");

  const auto chunked = read_http_answer("HTTP/1.1 500 Err\r\nTRANSFER-ENCODING: gzip, Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 500);
  EXPECT_EQ(chunked->body, "hi");

  const auto lossy = read_http_answer("HTTP/1.1 +200 OK\r\n\r\n\xff");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->body, "\xef\xbf\xbd") << "invalid UTF-8 becomes U+FFFD";

  EXPECT_FALSE(read_http_answer("HTTP/1.1 200 OK\r\n")) << "no end of head";
  EXPECT_FALSE(read_http_answer("HTTP/1.1\r\n\r\n")) << "no status";
  EXPECT_FALSE(read_http_answer("HTTP/1.1 70000 OK\r\n\r\n")) << "status out of range";
}

TEST(UpnpText, TagTakesTheFirstElementExactlyAsNamed) {
  EXPECT_EQ(tag("<a> x </a><a>y</a>", "a"), "x");
  EXPECT_EQ(tag("<b><a>\n\t1\r\n</a></b>", "a"), "1");
  EXPECT_EQ(tag("<a attr=\"1\">x</a>", "a"), std::nullopt);
  EXPECT_EQ(tag("<m:a>x</m:a>", "a"), std::nullopt);
  EXPECT_EQ(tag("<A>x</A>", "a"), std::nullopt);
  EXPECT_EQ(tag("</a><a>x", "a"), std::nullopt);
  EXPECT_EQ(tag("<a></a>", "a"), "");
}

TEST(UpnpText, TheFirstIpConnectionServiceWinsOverAnEarlierPppOne) {
  const std::string description =
      "<root><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<controlURL>/l3f</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ppp</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
      "<controlURL>/later</controlURL></service></root>";
  EXPECT_EQ(find_wan_service(description),
            (WanService{"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn"}));

  const std::string ppp_only =
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>ppp1</controlURL></service><service><serviceType>"
      "urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>ppp2</controlURL></service>";
  EXPECT_EQ(find_wan_service(ppp_only), (WanService{"urn:schemas-upnp-org:service:WANPPPConnection:1", "ppp1"}));
  EXPECT_EQ(find_wan_service("<service><serviceType>urn:x:service:WANIPConnection:1</serviceType>"), std::nullopt);
}

TEST(UpnpText, PublicAddressesAreThoseOutsideTheReservedRanges) {
  const char* not_public[] = {"0.0.0.0",        "10.0.0.1",      "127.0.0.1",  "224.0.0.1",  "255.255.255.255",
                              "172.16.0.1",     "172.31.255.255", "192.168.1.1", "169.254.3.4", "100.64.0.1",
                              "100.127.255.255", "192.0.0.8",    "198.18.0.1", "198.19.255.255"};
  const char* public_ones[] = {"192.0.2.1", "203.0.113.7", "172.32.0.1", "100.128.0.1", "198.20.0.1", "8.8.8.8",
                               "223.255.255.255"};
  for (const char* a : not_public) EXPECT_FALSE(is_public(asio::ip::make_address_v4(a))) << a;
  for (const char* a : public_ones) EXPECT_TRUE(is_public(asio::ip::make_address_v4(a))) << a;
}

}  // namespace
}  // namespace quillmere::upnp_text
