#include "core/files.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillmere::files {

namespace {

constexpr std::string_view kFolderKeyPrefix = "folder:";

// Full Unicode lower-casing, the same in every locale. The texts come from the settings, which
// hold valid UTF-8 only.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The last component of the path text, "." components skipped; none for "", "/" or a path
// whose last component is "..".
std::optional<std::string_view> last_name(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string folder_name(std::string_view text) {
  if (auto name = last_name(text)) return std::string(*name);
  const std::size_t kept = text.find_last_not_of("/\\");
  if (kept == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, kept + 1));
}

}  // namespace

std::vector<Root> custom_roots(const std::vector<std::string>& folders) {
  std::vector<Root> roots;
  std::vector<std::string> taken;  // the lower-cased keys made so far
  for (const std::string& folder : folders) {
    const std::string base = std::string(kFolderKeyPrefix) + folder_name(folder);
    std::string key = base;
    for (int n = 2; std::find(taken.begin(), taken.end(), lower(key)) != taken.end(); ++n) {
      key = base + " (" + std::to_string(n) + ")";
    }
    taken.push_back(lower(key));
    roots.emplace_back(std::move(key), std::filesystem::path(folder));
  }
  return roots;
}

std::vector<Root> offered_roots(std::vector<Root> roots, BrowseGate& gate) {
  std::erase_if(roots, [&gate](const Root& root) { return !gate.allows(root.second); });
  return roots;
}

}  // namespace quillmere::files
