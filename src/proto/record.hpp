#pragma once
// Field tables for wire records: each record type lists its members once, in wire order, with
// their names and presence rules (`static constexpr auto fields()`), and the generic writer and
// reader below turn records into compact JSON and back.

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

// ---- field descriptors -------------------------------------------------------------------

enum class Presence {
  Required,        // always written; must be present and not null
  Optional,        // std::optional: left out when absent; missing or null reads as absent
  NullWhenAbsent,  // std::optional: written as null when absent; missing or null reads as absent
  OnlyTrue,        // bool: written only when true; missing reads as false, null is refused
  NonEmpty,        // list: written only when not empty; missing reads as empty, null is refused
};

template <class C, class T, Presence P>
struct Field {
  std::string_view name;
  T C::*member;
  static constexpr Presence presence = P;
};

template <class C, class T>
constexpr auto required(std::string_view name, T C::*m) {
  return Field<C, T, Presence::Required>{name, m};
}
template <class C, class T>
constexpr auto optional(std::string_view name, std::optional<T> C::*m) {
  return Field<C, std::optional<T>, Presence::Optional>{name, m};
}
template <class C, class T>
constexpr auto null_when_absent(std::string_view name, std::optional<T> C::*m) {
  return Field<C, std::optional<T>, Presence::NullWhenAbsent>{name, m};
}
template <class C>
constexpr auto only_true(std::string_view name, bool C::*m) {
  return Field<C, bool, Presence::OnlyTrue>{name, m};
}
template <class C, class T>
constexpr auto non_empty(std::string_view name, std::vector<T> C::*m) {
  return Field<C, std::vector<T>, Presence::NonEmpty>{name, m};
}

template <class R>
concept Record = requires { R::fields(); };

// ---- writing -----------------------------------------------------------------------------

template <class T>
concept WireInteger = std::integral<T> && !std::same_as<T, bool>;

inline void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_value(std::string& out, const std::string& v) { json::append_string(out, v); }

template <WireInteger T>
void write_value(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    json::append_int(out, v);
  } else {
    json::append_uint(out, v);
  }
}

template <ValueSet E>
void write_value(std::string& out, E v) {
  json::append_string(out, name_of(v));
}

template <Record R>
void write_value(std::string& out, const R& r);

template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, item);
  }
  out.push_back(']');
}

// Writes the members of `r` in order, each preceded by a comma unless it is the first of the
// object (`first` says whether anything stands in the object yet).
template <Record R>
void write_members(std::string& out, const R& r, bool& first) {
  const auto put_name = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
  };
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& v = r.*(field.member);
              using F = std::remove_cvref_t<decltype(field)>;
              if constexpr (F::presence == Presence::Required) {
                put_name(field.name);
                write_value(out, v);
              } else if constexpr (F::presence == Presence::Optional) {
                if (v) {
                  put_name(field.name);
                  write_value(out, *v);
                }
              } else if constexpr (F::presence == Presence::NullWhenAbsent) {
                put_name(field.name);
                if (v) write_value(out, *v);
                else out += "null";
              } else if constexpr (F::presence == Presence::OnlyTrue) {
                if (v) {
                  put_name(field.name);
                  write_value(out, true);
                }
              } else {
                if (!v.empty()) {
                  put_name(field.name);
                  write_value(out, v);
                }
              }
            }(),
            ...);
      },
      R::fields());
}

template <Record R>
void write_value(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  write_members(out, r, first);
  out.push_back('}');
}

// ---- reading -----------------------------------------------------------------------------

inline bool read_value(const json::Value& j, bool& out) {
  const auto b = j.as_bool();
  if (!b) return false;
  out = *b;
  return true;
}

inline bool read_value(const json::Value& j, std::string& out) {
  const auto* s = j.as_string();
  if (!s) return false;
  out = *s;
  return true;
}

template <WireInteger T>
bool read_value(const json::Value& j, T& out) {
  if constexpr (std::is_signed_v<T>) {
    const auto v = j.as_i64();
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return false;
    }
    out = static_cast<T>(*v);
  } else {
    const auto v = j.as_u64();
    if (!v || *v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*v);
  }
  return true;
}

template <ValueSet E>
bool read_value(const json::Value& j, E& out) {
  const auto* s = j.as_string();
  if (!s) return false;
  const auto v = value_named<E>(*s);
  if (!v) return false;
  out = *v;
  return true;
}

template <Record R>
bool read_value(const json::Value& j, R& out);

template <class T>
bool read_value(const json::Value& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  out.clear();
  out.reserve(j.items().size());
  for (const auto& item : j.items()) {
    T v{};
    if (!read_value(item, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// Reads the declared members of `r` from the object `obj` (undeclared members are ignored,
// a repeated name counts by its last occurrence). False on the first member that fails.
template <Record R>
bool read_members(const json::Value& obj, R& r) {
  return std::apply(
      [&](const auto&... field) {
        return (
            [&] {
              auto& v = r.*(field.member);
              using F = std::remove_cvref_t<decltype(field)>;
              const json::Value* j = obj.find(field.name);
              if constexpr (F::presence == Presence::Required) {
                return j != nullptr && read_value(*j, v);
              } else if constexpr (F::presence == Presence::Optional ||
                                   F::presence == Presence::NullWhenAbsent) {
                if (j == nullptr || j->is_null()) {
                  v.reset();
                  return true;
                }
                v.emplace();
                return read_value(*j, *v);
              } else if constexpr (F::presence == Presence::OnlyTrue) {
                if (j == nullptr) {
                  v = false;
                  return true;
                }
                return read_value(*j, v);
              } else {
                if (j == nullptr) {
                  v.clear();
                  return true;
                }
                return read_value(*j, v);
              }
            }() &&
            ...);
      },
      R::fields());
}

template <Record R>
bool read_value(const json::Value& j, R& out) {
  return j.is_object() && read_members(j, out);
}

}  // namespace quillmere::record
