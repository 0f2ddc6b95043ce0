/*
 * Exercises the pairing link in both directions, then name cleaning and the secret helpers.
 * `record` builds an expected result with fixed c and k values, and `link` builds matching text
 * with one valid host and port, so a case needs to state only what it changes. Extra parts come
 * last, so they replace earlier v, p, c, k and n values but add to the hosts. Many reject cases
 * rely on this and append one bad part to a link that is valid without it.
 */
#include "proto/qr.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quillmere::qr {
namespace {

using pairing::Bytes16;
using pairing::Bytes32;

const std::string kC = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";  // SHA-256 of ""
const std::string kK = "YGFiY2RlZmdoaWprbG1ubw";                       // bytes 96..111

Bytes32 c_bytes() { return *pairing::unb64_32(kC); }

Bytes16 k_bytes() {
  Bytes16 k{};
  std::iota(k.begin(), k.end(), std::uint8_t{96});
  return k;
}

PairQr record(std::vector<Ipv4> hosts, std::uint16_t port, std::string name) {
  // The members of PairQr come in another order than these parameters: hosts, name, c, k, port.
  return PairQr{std::move(hosts), std::move(name), c_bytes(), k_bytes(), port};
}

// A valid link: prefix, then v, one host, port, c and k, then `extra` parts.
std::string link(std::string_view extra = "") {
  std::string text = "quillmere://pair?v=1&h=10.0.0.1&p=47811&c=" + kC + "&k=" + kK;
  if (!extra.empty()) text.append("&").append(extra);
  return text;
}

// A link built only from the given query.
std::string with_query(std::string_view query) { return std::string(kPrefix) + std::string(query); }

TEST(QrLink, ToUriExactText) {
  // The name mixes characters that stay, such as '~', '_', '.' and '-', with ones that are
  // escaped: the apostrophe as %27, the space as %20 rather than '+', and the two- and three-byte
  // characters as one triple per byte.
  const PairQr qr =
      record({{192, 168, 1, 20}, {10, 0, 0, 5}}, 47811, "Mina's PC ~ \xc3\xa9_\xed\x95\x9c.-");
  EXPECT_EQ(qr.to_uri(),
            "quillmere://pair?v=1&h=192.168.1.20&h=10.0.0.5&p=47811"
            "&c=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU&k=YGFiY2RlZmdoaWprbG1ubw"
            "&n=Mina%27s%20PC%20~%20%C3%A9_%ED%95%9C.-");
  // Holds because the name has no controls and at most 32 characters; parse would change any other
  // name.
  EXPECT_EQ(PairQr::parse(qr.to_uri()), qr);
}

TEST(QrLink, ToUriKeepsFirstFourHostsAndWritesEmptyName) {
  const std::vector<Ipv4> six = {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3},
                                 {10, 0, 0, 4}, {10, 0, 0, 5}, {10, 0, 0, 6}};
  const std::string uri = record(six, 1, "").to_uri();
  // The limit has to apply when writing: with more than four hosts in the text, parse would refuse
  // the link.
  EXPECT_EQ(uri.find("10.0.0.5"), std::string::npos);
  EXPECT_TRUE(uri.ends_with("&n=")) << uri;

  const auto parsed = PairQr::parse(uri);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hosts, std::vector<Ipv4>(six.begin(), six.begin() + 4));
  EXPECT_EQ(parsed->name, "");
}

TEST(QrLink, ParseOfToUriCleansTheName) {
  const std::string long_name(40, 'x');
  const std::string with_controls = "PC\t\n\x7f one";
  // to_uri writes all 40 characters and parse does the cut. Using the arrow on the result relies
  // on the link being accepted.
  EXPECT_EQ(PairQr::parse(record({{10, 0, 0, 1}}, 9, long_name).to_uri())->name,
            long_name.substr(0, 32));
  EXPECT_EQ(PairQr::parse(record({{10, 0, 0, 1}}, 9, with_controls).to_uri())->name, "PC one");
}

TEST(QrLink, ParseAccepts) {
  struct Case {
    std::string text;
    PairQr expected;
  };
  const Ipv4 host{10, 0, 0, 1};
  const std::string digest_of_abc = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  // In the case with repeated keys the earlier c and k are themselves valid, because each is
  // decoded as it is met, whereas the earlier "v=2" may be wrong, since the version is compared
  // only at the end. "p=047811" shows that a port may have a leading zero, which a host part may
  // not.
  const Case cases[] = {
      {link(), record({host}, 47811, "")},
      {link("n=PC"), record({host}, 47811, "PC")},
      {" \t" + link("n=PC") + "\r\n", record({host}, 47811, "PC")},
      {"\xe3\x80\x80" + link() + "\xc2\xa0", record({host}, 47811, "")},  // U+3000, U+00A0
      // The last v, p, c, k and n count; hosts add up, duplicates included.
      {with_query("v=2&h=10.0.0.1&p=1&c=" + digest_of_abc + "&k=AAAAAAAAAAAAAAAAAAAAAA&n=a" +
                  "&v=1&p=2&c=" + kC + "&k=" + kK + "&n=b&h=10.0.0.1"),
       record({host, host}, 2, "b")},
      {with_query("n=first&k=" + kK + "&c=" + kC +
                  "&p=047811&h=172.16.0.1&h=172.31.255.255&h=192.168.1.1&h=10.255.255.255&v=1"),
       record({{172, 16, 0, 1}, {172, 31, 255, 255}, {192, 168, 1, 1}, {10, 255, 255, 255}}, 47811,
              "first")},
      {link("p=65535"), record({host}, 65535, "")},
      // Unknown, upper-case, longer and empty keys are ignored, whatever their value.
      {link("x=1&V=2&H=8.8.8.8&hh=8.8.8.8&=foo&vv=&z="), record({host}, 47811, "")},
      // Name decoding: either hex case, "+" stays, "=" in the value, controls dropped, cut to 32.
      {link("n=Mina%27s+PC%f0%9F%92%BB"), record({host}, 47811, "Mina's+PC\xf0\x9f\x92\xbb")},
      {link("n=a=b"), record({host}, 47811, "a=b")},
      {link("n=a%09b%0Ac%0D%C2%85d"), record({host}, 47811, "abcd")},
      {link("n=" + std::string(40, 'y')), record({host}, 47811, std::string(32, 'y'))},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = PairQr::parse(text);
    // Stops at the first refused link, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(QrLink, ParseRejects) {
  const std::string hosts_of_five =
      "h=10.0.0.2&h=10.0.0.3&h=10.0.0.4&h=10.0.0.5";  // with link()'s own host: five
  const std::string rejected[] = {
      // prefix and structure
      "", "quillmere://pair?", "QUILLMERE://PAIR?" + link().substr(kPrefix.size()),
      "quillmere://Pair?" + link().substr(kPrefix.size()),
      "quillmere://pair" + link().substr(kPrefix.size()),
      "\xe2\x80\x8b" + link(),  // U+200B is not white space
      link() + "&", link("&n=PC"), "quillmere://pair?&" + link().substr(kPrefix.size()),
      link("flag"),
      link("x=\xff"),  // not UTF-8, even in an ignored part
      // version
      with_query("h=10.0.0.1&p=47811&c=" + kC + "&k=" + kK), link("v=01"), link("v=2"), link("v="),
      link("v=1 &n=PC"),
      // hosts
      with_query("v=1&p=47811&c=" + kC + "&k=" + kK), link(hosts_of_five), link("h=127.0.0.1"),
      link("h=169.254.1.1"), link("h=172.32.0.1"), link("h=172.15.255.255"), link("h=192.169.0.1"),
      link("h=8.8.8.8"), link("h=0.0.0.0"), link("h=10.0.0.01"), link("h=010.0.0.1"),
      link("h=10.0.0.256"), link("h=10.0.0.1000"), link("h=10.0.0"), link("h=10.0.0.1.1"),
      link("h=10.0.0.1."), link("h=10..0.1"), link("h=10.0.0.1:80"), link("h= 10.0.0.1"),
      link("h=10.0.0.+1"), link("h=0x0a.0.0.1"), link("h="),
      // port
      with_query("v=1&h=10.0.0.1&c=" + kC + "&k=" + kK), link("p=0"), link("p=00000"),
      link("p=+47811"), link("p=-1"), link("p=65536"), link("p=99999999999999999999999"),
      link("p="), link("p= 1"), link("p=1a"),
      // digest and secret
      with_query("v=1&h=10.0.0.1&p=47811&k=" + kK), with_query("v=1&h=10.0.0.1&p=47811&c=" + kC),
      link("c=" + kC + "="), link("c=" + kC.substr(0, 42)), link("c=" + kK), link("k=" + kC),
      link("k=" + kK + "=="),
      link("k=YGFiY2RlZmdoaWprbG1ubx"),  // non-zero unused bits
      // name
      link("n=abc%4"), link("n=%"), link("n=%GG"), link("n=a%zzb"),
      link("n=%C3"),  // truncated UTF-8
      link("n=%FF"),
      link("n=%C0%AF"),     // overlong
      link("n=%ED%A0%80"),  // surrogate
  };
  for (const auto& text : rejected) EXPECT_FALSE(PairQr::parse(text)) << '"' << text << '"';
}

TEST(QrCleanName, DropsControlsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string hangul = "\xed\x95\x9c";  // U+D55C, three bytes
  std::string forty_hangul;
  // This makes 120 bytes; the expected 32 characters are 96 bytes, which shows that the limit
  // counts characters.
  for (int i = 0; i < 40; ++i) forty_hangul += hangul;
  // Some literals are split before 'b' because a hex escape takes every hex digit that follows it.
  // The case with 31 'x' shows that dropped controls are not counted: the tab and newline go, the
  // four-byte character is the 32nd, and "zz" is cut.
  const Case cases[] = {
      {"", ""},
      {"Mina's PC", "Mina's PC"},
      {std::string("a\0b", 3), "ab"},
      {"a\x01\x1f\x7f"
       "b",
       "ab"},
      {"a\xc2\x80\xc2\x9f"
       "b\xc2\xa0",
       "ab\xc2\xa0"},  // U+0080, U+009F dropped; U+00A0 kept
      {forty_hangul, forty_hangul.substr(0, 32 * hangul.size())},
      {std::string(31, 'x') + "\t\n" + "\xf0\x9f\x92\xbb" + "zz",
       std::string(31, 'x') + "\xf0\x9f\x92\xbb"},
      {"a\xff"
       "b\xc3",
       "ab"},  // ill-formed bytes
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(clean_name(text), expected) << text;
}

TEST(QrSecret, DecodesExactlySixteenBytes) {
  EXPECT_EQ(unb64_secret(kK), k_bytes());
  EXPECT_EQ(unb64_secret(pairing::b64(k_bytes())), k_bytes());
  // The lengths are 43, 24, 21, 23, 23 and 0, so each text fails the check for exactly 22
  // characters.
  for (const std::string& text :
       {kC, kK + "==", kK.substr(0, 21), kK + "A", " " + kK, std::string()}) {
    EXPECT_FALSE(unb64_secret(text)) << text;
  }
}

TEST(QrSecret, RandomSecretsDiffer) {
  const Bytes16 first = random_secret();
  // Two equal 16-byte draws have a chance of 2^-128, so a failure here points to the generator
  // rather than to bad luck.
  EXPECT_NE(first, random_secret());
  EXPECT_NE(first, Bytes16{});
}

}  // namespace
}  // namespace quillmere::qr
