#pragma once
// Field tables for records: each record type lists its members once, in written order, with
// their names and presence rules (`static constexpr auto fields()`), and the generic writer and
// reader below turn records into JSON and back. Wire messages are written compact and read with
// "the last of a repeated name wins"; state files are written pretty and refuse a repeated name.
// The reader names the first rule a text breaks.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "proto/json.hpp"

namespace quillmere::record {

// ---- value sets: enums written as one of their names ------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names` in enum order.
template <class E>
struct ValueNames;

template <class E>
concept ValueSet = std::is_enum_v<E> && requires { ValueNames<E>::names; };

template <ValueSet E>
constexpr std::string_view name_of(E v) {
  return ValueNames<E>::names[static_cast<std::size_t>(v)];
}

template <ValueSet E>
constexpr std::optional<E> value_named(std::string_view name) {
  const auto& names = ValueNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- writing -----------------------------------------------------------------------------

enum class Layout : std::uint8_t {
  Compact,  // no white space
  Pretty,   // one member or element per line, two spaces per level, "key": value
};

// Appends JSON to a string, placing the commas (and, when pretty, the line breaks).
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : out_(out), pretty_(layout == Layout::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    next();
    json::append_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
  }

  void null() { put("null"); }
  void boolean(bool v) { put(v ? "true" : "false"); }
  void uint(std::uint64_t v) { begin_value(); json::append_uint(out_, v); }
  void sint(std::int64_t v) { begin_value(); json::append_int(out_, v); }
  void string(std::string_view v) { begin_value(); json::append_string(out_, v); }

 private:
  void put(std::string_view token) { begin_value(); out_ += token; }
  // A value after a key follows it directly; inside an array it is the next element.
  void begin_value() {
    if (after_key_) {
      after_key_ = false;
    } else if (depth_ > 0) {
      next();
    }
  }
  void next() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (pretty_) line(depth_);
  }
  void line(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void open(char c) {
    begin_value();
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (pretty_ && !first_) line(depth_);
    out_.push_back(c);
    first_ = false;
  }

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  bool first_ = true;  // nothing stands yet in the innermost open object or array
  int depth_ = 0;
};

// ---- reading rules -----------------------------------------------------------------------

enum class Repeats : std::uint8_t {
  LastWins,  // a repeated name counts by its last occurrence
  Refused,   // a declared name that occurs twice breaks the record
};

// The first rule a text broke, in words; none when it was read.
using Problem = std::optional<std::string>;

inline Problem wrong_type(std::string_view field) {
  return "invalid type for `" + std::string(field) + "`";
}

// ---- field descriptors -------------------------------------------------------------------

enum class Presence {
  Required,        // always written; must be present and not null
  Defaulted,       // always written; a missing one keeps the record's default, null is refused
  Optional,        // std::optional: left out when absent; missing or null reads as absent
  NullWhenAbsent,  // std::optional: written as null when absent; missing or null reads as absent
  NonDefault,      // written only when not its type's default (false, 0, empty); missing reads
                   // as that default, null is refused
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class R>
concept Record = requires { R::fields(); };

template <class T>
void write_value(Writer& w, const T& v);
template <class T>
Problem read_value(const json::Value& j, T& out, std::string_view field, Repeats repeats);

// How a field's value is written and read; a field may name its own (a key kept as base64
// text, say) with `static void write(Writer&, const T&)` and
// `static Problem read(const json::Value&, T&, std::string_view field, Repeats)`.
struct Plain {
  template <class T>
  static void write(Writer& w, const T& v) { write_value(w, v); }
  template <class T>
  static Problem read(const json::Value& j, T& v, std::string_view field, Repeats repeats) {
    return read_value(j, v, field, repeats);
  }
};

template <class C, class T, Presence P, class Codec>
struct Field {
  std::string_view name;
  T C::*member;
  static constexpr Presence presence = P;
  using codec = Codec;
};

template <class Codec = Plain, class C, class T>
constexpr auto required(std::string_view name, T C::*m) {
  return Field<C, T, Presence::Required, Codec>{name, m};
}
template <class Codec = Plain, class C, class T>
constexpr auto defaulted(std::string_view name, T C::*m) {
  return Field<C, T, Presence::Defaulted, Codec>{name, m};
}
template <class Codec = Plain, class C, class T>
constexpr auto optional(std::string_view name, std::optional<T> C::*m) {
  return Field<C, std::optional<T>, Presence::Optional, Codec>{name, m};
}
template <class Codec = Plain, class C, class T>
constexpr auto null_when_absent(std::string_view name, std::optional<T> C::*m) {
  return Field<C, std::optional<T>, Presence::NullWhenAbsent, Codec>{name, m};
}
template <class C>
constexpr auto only_true(std::string_view name, bool C::*m) {
  return Field<C, bool, Presence::NonDefault, Plain>{name, m};
}
template <class C, Integer T>
constexpr auto non_zero(std::string_view name, T C::*m) {
  return Field<C, T, Presence::NonDefault, Plain>{name, m};
}
template <class C, class T>
constexpr auto non_empty(std::string_view name, std::vector<T> C::*m) {
  return Field<C, std::vector<T>, Presence::NonDefault, Plain>{name, m};
}

template <class T>
bool is_default(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

// ---- writing values ----------------------------------------------------------------------

// Writes the members of `r` in order into the object the writer has open.
template <Record R>
void write_members(Writer& w, const R& r) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& v = r.*(field.member);
              using F = std::remove_cvref_t<decltype(field)>;
              using Codec = typename F::codec;
              if constexpr (F::presence == Presence::Required ||
                            F::presence == Presence::Defaulted) {
                w.key(field.name);
                Codec::write(w, v);
              } else if constexpr (F::presence == Presence::Optional) {
                if (v) {
                  w.key(field.name);
                  Codec::write(w, *v);
                }
              } else if constexpr (F::presence == Presence::NullWhenAbsent) {
                w.key(field.name);
                if (v) Codec::write(w, *v);
                else w.null();
              } else {
                if (!is_default(v)) {
                  w.key(field.name);
                  Codec::write(w, v);
                }
              }
            }(),
            ...);
      },
      R::fields());
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.sint(v);
  } else if constexpr (Integer<T>) {
    w.uint(v);
  } else if constexpr (ValueSet<T>) {
    w.string(name_of(v));
  } else if constexpr (Record<T>) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  } else {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  }
}

// A whole value as text in the given layout.
template <class T>
std::string write(const T& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  write_value(w, v);
  return out;
}

// ---- reading values ----------------------------------------------------------------------

template <ValueSet E>
Problem unknown_variant(const std::string& text) {
  std::string out = "unknown variant `" + text + "`, expected one of ";
  const auto& names = ValueNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

template <class F, class R>
Problem read_field(const F& field, const json::Value* j, R& r, Repeats repeats);

// The first problem `check` finds, calling it on each field in order until one has one.
template <Record R, class Check>
Problem first_problem(Check&& check) {
  Problem problem;
  std::apply([&](const auto&... field) { (void)((problem = check(field)) || ...); }, R::fields());
  return problem;
}

// Reads the declared members of `r` from the object `obj`; undeclared members are skipped. A
// repeated declared name follows `repeats`; a missing required member is reported before any
// value is read, then the values are read in declared order.
template <Record R>
Problem read_members(const json::Value& obj, R& r, Repeats repeats = Repeats::LastWins) {
  if (repeats == Repeats::Refused) {
    auto repeated = first_problem<R>([&](const auto& field) -> Problem {
      std::size_t n = 0;
      for (const auto& member : obj.members()) n += member.name == field.name ? 1 : 0;
      if (n > 1) return "duplicate field `" + std::string(field.name) + "`";
      return std::nullopt;
    });
    if (repeated) return repeated;
  }
  auto missing = first_problem<R>([&](const auto& field) -> Problem {
    using F = std::remove_cvref_t<decltype(field)>;
    if (F::presence == Presence::Required && obj.find(field.name) == nullptr) {
      return "missing field `" + std::string(field.name) + "`";
    }
    return std::nullopt;
  });
  if (missing) return missing;
  return first_problem<R>(
      [&](const auto& field) { return read_field(field, obj.find(field.name), r, repeats); });
}

// Reads a record from an array of at most as many values as it has fields, in field order, as
// if each value stood under its field's name; fields past the end keep their values.
template <Record R>
Problem read_items(const json::Value& array, R& r, Repeats repeats) {
  const auto& items = array.items();
  std::size_t i = 0;
  return first_problem<R>([&](const auto& field) -> Problem {
    if (i >= items.size()) return std::nullopt;
    return read_field(field, &items[i++], r, repeats);
  });
}

template <class F, class R>
Problem read_field(const F& field, const json::Value* j, R& r, Repeats repeats) {
  auto& v = r.*(field.member);
  using Codec = typename F::codec;
  if constexpr (F::presence == Presence::Required || F::presence == Presence::Defaulted) {
    if (j == nullptr) return std::nullopt;  // Required ones were checked before
    return Codec::read(*j, v, field.name, repeats);
  } else if constexpr (F::presence == Presence::Optional ||
                       F::presence == Presence::NullWhenAbsent) {
    if (j == nullptr || j->is_null()) {
      v.reset();
      return std::nullopt;
    }
    v.emplace();
    return Codec::read(*j, *v, field.name, repeats);
  } else {
    if (j == nullptr) {
      v = {};
      return std::nullopt;
    }
    return Codec::read(*j, v, field.name, repeats);
  }
}

template <class T>
Problem read_value(const json::Value& j, T& out, std::string_view field, Repeats repeats) {
  if constexpr (std::same_as<T, bool>) {
    const auto b = j.as_bool();
    if (!b) return wrong_type(field);
    out = *b;
  } else if constexpr (std::same_as<T, std::string>) {
    const auto* s = j.as_string();
    if (!s) return wrong_type(field);
    out = *s;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    const auto v = j.as_i64();
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return wrong_type(field);
    }
    out = static_cast<T>(*v);
  } else if constexpr (Integer<T>) {
    const auto v = j.as_u64();
    if (!v || *v > std::numeric_limits<T>::max()) return wrong_type(field);
    out = static_cast<T>(*v);
  } else if constexpr (ValueSet<T>) {
    const auto* s = j.as_string();
    if (!s) return wrong_type(field);
    const auto v = value_named<T>(*s);
    if (!v) return unknown_variant<T>(*s);
    out = *v;
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return wrong_type(field);
    return read_members(j, out, repeats);
  } else {
    if (!j.is_array()) return wrong_type(field);
    out.clear();
    out.reserve(j.items().size());
    for (const auto& item : j.items()) {
      typename T::value_type v{};
      if (auto problem = read_value(item, v, field, repeats)) return problem;
      out.push_back(std::move(v));
    }
  }
  return std::nullopt;
}

// Reads a whole record from an object.
template <Record R>
Problem read(const json::Value& j, R& r, Repeats repeats) {
  if (!j.is_object()) return Problem("invalid type: expected an object");
  return read_members(j, r, repeats);
}

}  // namespace quillmere::record
