#pragma once
// Strict JSON: a reader that builds a small tree and enforces the protocol's syntax rules
// (no byte-order mark, no leading zeros, escaped control characters, paired surrogates,
// nothing after the value, at most 127 levels of nesting), and the writer's escaping.
//
// Objects keep every member in text order, repeated names included; `find` gives the last
// occurrence, so callers that want "last one wins" use it, and callers with another rule for
// repeated names can walk `members()` themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::json {

inline constexpr int kMaxDepth = 127;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written: integers (no fraction, no exponent) keep their exact magnitude up to
// 64 bits; anything else only says what it is not.
struct Number {
  bool integer = false;   // no fraction and no exponent
  bool negative = false;  // a minus sign stood before it
  bool overflow = false;  // an integer whose magnitude does not fit in 64 bits
  std::uint64_t magnitude = 0;
};

struct Member;

class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }

  // Typed access; none when the value is of another type or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // integer, no sign (not -0), within 64 bits
  std::optional<std::int64_t> as_i64() const;   // integer, not -0, within signed 64 bits
  const std::string* as_string() const;
  const Number* as_number() const;

  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The last member of an object with this name; none for a non-object or a missing name.
  const Value* find(std::string_view name) const;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  Number number_{};
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
};

inline Value Value::null() { return Value(); }

// Reads one whole text as a JSON value; none when any syntax rule is broken.
std::optional<Value> parse(std::string_view text);

// Writer pieces: append to `out` in compact form.
void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

}  // namespace quillmere::json
