#include "proto/record.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace quillmere::record {
namespace {

enum class Color : std::uint8_t { Red, Green };

}  // namespace

template <>
struct ValueNames<Color> {
  static constexpr std::array<std::string_view, 2> names{"red", "green"};
};

namespace {

// Text kept upside down, to see that a field's own codec is used both ways.
struct Reversed {
  static void write(Writer& w, const std::string& v) { w.string(std::string(v.rbegin(), v.rend())); }
  static Problem read(const json::Value& j, std::string& v, std::string_view field, Repeats) {
    const auto* s = j.as_string();
    if (!s) return wrong_type(field);
    v.assign(s->rbegin(), s->rend());
    return std::nullopt;
  }
};

struct Nothing {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Nothing&, const Nothing&) = default;
};

struct Entry {
  std::uint64_t id = 0;
  std::vector<std::string> actions;
  Nothing empty;
  static constexpr auto fields() {
    return std::tuple{required("id", &Entry::id), non_empty("actions", &Entry::actions),
                      required("empty", &Entry::empty)};
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Log {
  std::vector<Entry> entries;
  static constexpr auto fields() { return std::tuple{required("entries", &Log::entries)}; }
  friend bool operator==(const Log&, const Log&) = default;
};

struct Sample {
  std::uint32_t id = 0;
  bool on = true;
  Color color = Color::Red;
  std::optional<std::string> note;
  std::uint8_t count = 0;
  std::string word;
  static constexpr auto fields() {
    return std::tuple{required("id", &Sample::id), defaulted("on", &Sample::on),
                      defaulted("color", &Sample::color), null_when_absent("note", &Sample::note),
                      non_zero("count", &Sample::count), defaulted<Reversed>("word", &Sample::word)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(RecordWriter, PrettyAndCompactLayouts) {
  const Log log{{Entry{18446744073709551615u, {"lock"}, {}}}};
  EXPECT_EQ(write(log, Layout::Pretty),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": 18446744073709551615,\n"
            "      \"actions\": [\n"
            "        \"lock\"\n"
            "      ],\n"
            "      \"empty\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write(log, Layout::Compact),
            R"({"entries":[{"id":18446744073709551615,"actions":["lock"],"empty":{}}]})");
  EXPECT_EQ(write(Log{}, Layout::Pretty), "{\n  \"entries\": []\n}");
  EXPECT_EQ(write(std::vector<Entry>{}, Layout::Pretty), "[]");

  Sample s;
  s.word = "olleh";
  EXPECT_EQ(write(s, Layout::Compact), R"({"id":0,"on":true,"color":"red","note":null,"word":"hello"})");
  s.count = 3;
  s.note = "n";
  EXPECT_EQ(write(s, Layout::Compact),
            R"({"id":0,"on":true,"color":"red","note":"n","count":3,"word":"hello"})");
}

TEST(RecordReader, NamesTheFirstRuleBroken) {
  const struct {
    std::string_view text;
    Repeats repeats;
    std::optional<std::string_view> problem;
  } cases[] = {
      {R"({"id":1})", Repeats::Refused, std::nullopt},
      {R"({"id":1,"id":2})", Repeats::LastWins, std::nullopt},
      {R"({"id":1,"id":2})", Repeats::Refused, "duplicate field `id`"},
      {R"({"id":1,"x":0,"x":1})", Repeats::Refused, std::nullopt},  // undeclared repeats are skipped
      {R"({"on":1})", Repeats::Refused, "missing field `id`"},       // missing before wrong types
      {R"({"id":-1})", Repeats::Refused, "invalid type for `id`"},
      {R"({"id":4294967296})", Repeats::Refused, "invalid type for `id`"},
      {R"({"id":1,"on":null})", Repeats::Refused, "invalid type for `on`"},
      {R"({"id":1,"count":null})", Repeats::Refused, "invalid type for `count`"},
      {R"({"id":1,"count":256})", Repeats::Refused, "invalid type for `count`"},
      {R"({"id":1,"color":"blue"})", Repeats::Refused,
       "unknown variant `blue`, expected one of `red`, `green`"},
      {R"({"id":1,"word":7})", Repeats::Refused, "invalid type for `word`"},
      {R"([1])", Repeats::Refused, "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    const auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    Sample s;
    const auto problem = read(*parsed, s, c.repeats);
    EXPECT_EQ(problem, c.problem ? Problem(std::string(*c.problem)) : std::nullopt) << c.text;
  }
}

TEST(RecordReader, PresenceRules) {
  Sample s;
  s.on = false;
  s.count = 9;
  s.note = "old";
  ASSERT_FALSE(read(*json::parse(R"({"id":2,"note":null,"word":"cba"})"), s, Repeats::Refused));
  EXPECT_FALSE(s.on) << "a missing defaulted field keeps its value";
  EXPECT_EQ(s.count, 0) << "a missing non-default field reads as its default";
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.word, "abc");

  // Round trip through both layouts.
  s.color = Color::Green;
  s.note = "n";
  for (const auto layout : {Layout::Compact, Layout::Pretty}) {
    Sample back;
    ASSERT_FALSE(read(*json::parse(write(s, layout)), back, Repeats::Refused));
    EXPECT_EQ(back, s);
  }

  // Nested records carry the rule for repeats and name their own field.
  Log log;
  EXPECT_EQ(read(*json::parse(R"({"entries":[{"id":1,"id":1,"empty":{}}]})"), log, Repeats::Refused),
            Problem("duplicate field `id`"));
  EXPECT_EQ(read(*json::parse(R"({"entries":[{"id":1,"empty":{},"actions":[1]}]})"), log,
                 Repeats::LastWins),
            Problem("invalid type for `actions`"));
  EXPECT_EQ(read(*json::parse(R"({"entries":[7]})"), log, Repeats::LastWins),
            Problem("invalid type for `entries`"));
}

TEST(RecordReader, ArrayFormFillsFieldsInOrder) {
  Sample s;
  ASSERT_FALSE(read_items(*json::parse(R"([5,false,"green"])"), s, Repeats::Refused));
  EXPECT_EQ(s.id, 5u);
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.color, Color::Green);
  EXPECT_EQ(s.word, "") << "fields past the end keep their values";
  EXPECT_EQ(read_items(*json::parse(R"([5,null])"), s, Repeats::Refused),
            Problem("invalid type for `on`"));
}

}  // namespace
}  // namespace quillmere::record
