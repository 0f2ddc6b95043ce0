#include "core/view/input.hpp"

#include <array>
#include <utility>

namespace quillmere::input {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kApps{{
    {"prime", "https://www.primevideo.com/"},
    {"tving", "https://www.tving.com/"},
    {"wavve", "https://www.wavve.com/"},
    {"disney", "https://www.disneyplus.com/"},
    {"netflix", "https://www.netflix.com/"},
    {"youtube", "https://www.youtube.com/"},
    {"coupangplay", "https://www.coupangplay.com/"},
}};

}  // namespace

std::optional<std::string_view> app_url(std::string_view app) {
  for (const auto& [word, url] : kApps) {
    if (word == app) return url;
  }
  return std::nullopt;
}

}  // namespace quillmere::input
