#include "core/settings.hpp"

#include <variant>

#include "proto/utf8.hpp"

namespace quillmere::settings {
namespace {

using Field = std::variant<bool Settings::*, std::string Settings::*,
                           std::vector<std::string> Settings::*,
                           std::optional<FileAccess> Settings::*>;

struct Key {
  std::string_view name;
  Field field;
};

// The keys in file order, which is also the order of the array form.
const std::array<Key, 16> kKeys{{
    {"allowScreenView", &Settings::allow_screen_view},
    {"launchAtLogin", &Settings::launch_at_login},
    {"viewNoticeShown", &Settings::view_notice_shown},
    {"firewallNotice", &Settings::firewall_notice},
    {"allowRemote", &Settings::allow_remote},
    {"allowDirect", &Settings::allow_direct},
    {"remoteExplained", &Settings::remote_explained},
    {"remoteNoticeShown", &Settings::remote_notice_shown},
    {"allowRdp", &Settings::allow_rdp},
    {"firstQrShown", &Settings::first_qr_shown},
    {"allowFiles", &Settings::allow_files},
    {"allowBrowse", &Settings::allow_browse},
    {"browseFolders", &Settings::browse_folders},
    {"fileAccess", &Settings::file_access},
    {"trustedNetworks", &Settings::trusted_networks},
    {"declinedNetworks", &Settings::declined_networks},
}};

constexpr std::array<std::string_view, 4> kFileAccessNames{"off", "read", "write", "both"};

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reads one value into its field; the error text on a value of the wrong type.
std::optional<std::string> read_field(const Key& key, const json::Value& v, Settings& s) {
  const auto wrong = std::optional<std::string>("invalid type for `" + std::string(key.name) + "`");
  return std::visit(
      Overload{
          [&](bool Settings::*f) -> std::optional<std::string> {
            const auto b = v.as_bool();
            if (!b) return wrong;
            s.*f = *b;
            return std::nullopt;
          },
          [&](std::string Settings::*f) -> std::optional<std::string> {
            if (!v.is_string()) return wrong;
            s.*f = *v.as_string();
            return std::nullopt;
          },
          [&](std::vector<std::string> Settings::*f) -> std::optional<std::string> {
            auto list = read_string_list(v);
            if (!list) return wrong;
            s.*f = std::move(*list);
            return std::nullopt;
          },
          [&](std::optional<FileAccess> Settings::*f) -> std::optional<std::string> {
            if (v.is_null()) {
              (s.*f).reset();
              return std::nullopt;
            }
            if (!v.is_string()) return wrong;
            const auto& text = *v.as_string();
            for (std::size_t i = 0; i < kFileAccessNames.size(); ++i) {
              if (text == kFileAccessNames[i]) {
                s.*f = static_cast<FileAccess>(i);
                return std::nullopt;
              }
            }
            return "unknown variant `" + text + "`, expected one of `off`, `read`, `write`, `both`";
          },
      },
      key.field);
}

json::Value field_value(const Key& key, const Settings& s) {
  return std::visit(
      Overload{
          [&](bool Settings::*f) { return json::Value::boolean(s.*f); },
          [&](std::string Settings::*f) { return json::Value::string(s.*f); },
          [&](std::vector<std::string> Settings::*f) { return string_list(s.*f); },
          [&](std::optional<FileAccess> Settings::*f) {
            const auto& access = s.*f;
            return access ? json::Value::string(std::string(file_access_name(*access)))
                          : json::Value::null();
          },
      },
      key.field);
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_pretty(std::string& out, const json::Value& v, int level) {
  switch (v.type()) {
    case json::Type::Null: out += "null"; return;
    case json::Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case json::Type::Number: {
      const auto& n = *v.as_number();
      if (n.negative) out.push_back('-');
      json::append_uint(out, n.magnitude);
      return;
    }
    case json::Type::String: json::append_string(out, *v.as_string()); return;
    case json::Type::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        append_indent(out, level + 1);
        append_pretty(out, item, level + 1);
      }
      out.push_back('\n');
      append_indent(out, level);
      out.push_back(']');
      return;
    }
    case json::Type::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.members()) {
        out += first ? "\n" : ",\n";
        first = false;
        append_indent(out, level + 1);
        json::append_string(out, member.name);
        out += ": ";
        append_pretty(out, member.value, level + 1);
      }
      out.push_back('\n');
      append_indent(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string_view file_access_name(FileAccess access) {
  return kFileAccessNames[static_cast<std::size_t>(access)];
}

FileAccess Settings::effective_file_access() const {
  if (file_access) return *file_access;
  return allow_files ? FileAccess::Read : FileAccess::Off;
}

bool Settings::texts_valid() const {
  const auto all_valid = [](const std::vector<std::string>& list) {
    for (const auto& s : list) {
      if (!utf8::valid(s)) return false;
    }
    return true;
  };
  return utf8::valid(firewall_notice) && all_valid(browse_folders) &&
         all_valid(trusted_networks) && all_valid(declined_networks);
}

Result<Settings, std::string> read(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) return Err(std::string("invalid JSON"));
  Settings s;
  if (parsed->is_array()) {
    const auto& items = parsed->items();
    if (items.size() > kKeys.size()) return Err(std::string("invalid length: more than 16 values"));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto error = read_field(kKeys[i], items[i], s)) return Err(std::move(*error));
    }
    return s;
  }
  if (!parsed->is_object()) return Err(std::string("invalid type: expected an object"));
  std::array<std::string_view, kKeys.size()> names;
  for (std::size_t i = 0; i < kKeys.size(); ++i) names[i] = kKeys[i].name;
  auto found = known_members(*parsed, names);
  if (!found) return Err(std::move(found.error()));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const json::Value* v = (*found)[i];
    if (v == nullptr) continue;
    if (auto error = read_field(kKeys[i], *v, s)) return Err(std::move(*error));
  }
  return s;
}

std::string write(const Settings& s) {
  std::vector<json::Member> members;
  members.reserve(kKeys.size());
  for (const auto& key : kKeys) members.push_back({std::string(key.name), field_value(key, s)});
  return pretty(json::Value::object(std::move(members)));
}

std::string pretty(const json::Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

json::Value uint_value(std::uint64_t v) {
  json::Number n;
  n.integer = true;
  n.magnitude = v;
  return json::Value::number(n);
}

json::Value string_list(const std::vector<std::string>& items) {
  std::vector<json::Value> values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(json::Value::string(item));
  return json::Value::array(std::move(values));
}

std::optional<std::vector<std::string>> read_string_list(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.items().size());
  for (const auto& item : value.items()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(*item.as_string());
  }
  return out;
}

}  // namespace quillmere::settings
