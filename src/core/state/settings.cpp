/*
 * Turns the text of the settings file into a record and back, and answers two questions about a
 * record. Neither read nor write calls texts_valid, so a caller that needs the file to read back
 * has to ask it before writing.
 */
#include "core/state/settings.hpp"

#include <tuple>

#include "proto/utf8.hpp"

namespace quillmere::settings {
namespace {

// Follows the field list, now 16 long, so a key added there also raises the array limit in read.
constexpr std::size_t kKeyCount = std::tuple_size_v<decltype(Settings::fields())>;

}  // namespace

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
  record::Problem problem;
  if (parsed->is_array()) {
    // A shorter array passes and leaves the later fields at their defaults.
    if (parsed->items().size() > kKeyCount) {
      return Err("invalid length: more than " + std::to_string(kKeyCount) + " values");
    }
    problem = record::read_items(*parsed, s, record::Repeats::Refused);
  } else {
    problem = record::read(*parsed, s, record::Repeats::Refused);
  }
  if (problem) return Err(std::move(*problem));
  return s;
}

std::string write(const Settings& s) { return record::write(s, record::Layout::Pretty); }

}  // namespace quillmere::settings
