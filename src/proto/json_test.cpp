#include "proto/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::json {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonParse, SyntaxTable) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"[1,2,{\"a\":null}]", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"-1.5e+10", true},
      {"0", true},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"{},", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"01", false},
      {"-01", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"nul", false},
      {"// c\n{}", false},
      {"\"a\x01\"", false},          // raw control character
      {"\"a\tb\"", false},           // raw tab
      {"\"\\x41\"", false},          // unknown escape
      {"\"\\u00g0\"", false},        // bad hex
      {"\"\\ud83d\"", false},        // lone high surrogate
      {"\"\\ud83dx\"", false},       // high surrogate not followed by an escape
      {"\"\\ud83d\\u0041\"", false}, // high surrogate followed by a non-surrogate
      {"\"\\ude00\"", false},        // lone low surrogate
      {"\"\xC3\"", false},           // truncated UTF-8
      {"\"\xC0\xAF\"", false},       // overlong UTF-8
      {"\"\xED\xA0\x80\"", false},   // surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", false},  // beyond U+10FFFF
      {"\"unterminated", false},
      {nested(127), true},
      {nested(128), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(JsonParse, DepthCountsObjectsAndArraysAlike) {
  std::string text;
  for (int i = 0; i < 63; ++i) text += "{\"a\":[";
  text += "{}";  // level 127
  for (int i = 0; i < 63; ++i) text += "]}";
  EXPECT_TRUE(parse(text));
  EXPECT_FALSE(parse("[" + text + "]"));
}

TEST(JsonParse, StringsAreUnescapedToUtf8) {
  const auto v = parse(R"("a\u00e9\ud83d\ude00\n")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonParse, IntegersAreExactAndToldFromOtherNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"-0", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e0", std::nullopt, std::nullopt},
      {"1E2", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_u64(), c.u64) << c.text;
    EXPECT_EQ(v->as_i64(), c.i64) << c.text;
  }
}

TEST(JsonParse, ObjectsKeepEveryMemberAndFindTheLast) {
  const auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].name, "a");
  EXPECT_EQ(v->find("a")->as_u64(), 3u);
  EXPECT_EQ(v->find("b")->as_u64(), 2u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonWrite, EscapesOnlyWhatMustBe) {
  std::string out;
  append_string(out, std::string("\"\\/\b\t\n\f\r\x01\x1b\x1f\x7f\xC3\xA9", 14));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001b\\u001f\x7f\xC3\xA9\""));
}

TEST(JsonWrite, WrittenStringsReadBackUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xEA\xB0\x80\xF0\x9F\x98\x80";
  std::string out;
  append_string(out, all);
  const auto v = parse(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), all);
}

TEST(JsonWrite, Integers) {
  std::string out;
  append_uint(out, 0);
  out += ' ';
  append_uint(out, UINT64_MAX);
  out += ' ';
  append_int(out, INT64_MIN);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace quillmere::json
