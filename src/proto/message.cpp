#include "proto/message.hpp"

#include <array>
#include <utility>

#include "proto/json.hpp"
#include "proto/record.hpp"

namespace quillmere::message {

namespace {

// Room for most messages without growing the text.
constexpr std::size_t kReservedTextBytes = 128;

template <std::size_t... I>
constexpr std::array<std::string_view, kKindCount> make_tags(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Message>::tag...};
}
constexpr auto kTags = make_tags(std::make_index_sequence<kKindCount>{});

template <class K>
std::optional<Message> read_kind(const json::Value& obj) {
  K k{};
  if (record::read_members(obj, k)) return std::nullopt;
  return Message(std::move(k));
}

using Reader = std::optional<Message> (*)(const json::Value&);

template <std::size_t... I>
constexpr std::array<Reader, kKindCount> make_readers(std::index_sequence<I...>) {
  return {&read_kind<std::variant_alternative_t<I, Message>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<kKindCount>{});

// Index of the tag, comparing lengths before bytes.
std::optional<std::size_t> find_tag(const std::string& t) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i].size() == t.size() && kTags[i] == t) return i;
  }
  return std::nullopt;
}

// The field named "id" of a kind, if it declares one.
template <class K>
std::optional<std::uint64_t> id_member(const K& k) {
  std::optional<std::uint64_t> id;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(k.*(field.member))>;
              if constexpr (std::is_same_v<T, std::uint64_t> ||
                            std::is_same_v<T, std::optional<std::uint64_t>>) {
                if (field.name == "id") id = k.*(field.member);
              }
            }(),
            ...);
      },
      K::fields());
  return id;
}

}  // namespace

std::string_view tag_of(const Message& m) { return kTags[m.index()]; }

std::string encode(const Message& m) {
  std::string out;
  out.reserve(kReservedTextBytes);
  record::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(tag_of(m));
  std::visit([&](const auto& k) { record::write_members(w, k); }, m);
  w.end_object();
  return out;
}

Result<Message, DecodeError> decode(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return Err(DecodeError::malformed());
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string()) return Err(DecodeError::malformed());
  const auto index = find_tag(*type->as_string());
  if (!index) return Err(DecodeError::unknown_type(*type->as_string()));
  auto m = kReaders[*index](*value);
  if (!m) return Err(DecodeError::malformed());
  return std::move(*m);
}

std::optional<std::uint64_t> request_id(const Message& m) {
  return std::visit([](const auto& k) { return id_member(k); }, m);
}

std::optional<std::uint64_t> peek_id(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Value* id = value->find("id");
  if (id == nullptr) return std::nullopt;
  return id->as_u64();
}

std::string encode_entry(const FileEntry& e) { return record::write(e, record::Layout::Compact); }

std::string encode_entry(const DirEntry& e) { return record::write(e, record::Layout::Compact); }

}  // namespace quillmere::message
