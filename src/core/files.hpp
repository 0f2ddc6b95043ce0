#pragma once
// Which folders may be offered to the phone for browsing.

#include <filesystem>

namespace quillmere::files {

// Held in shared ownership, usable from any thread.
class BrowseGate {
 public:
  virtual ~BrowseGate() = default;
  // Whether the platform lets this program read the folder. Cannot fail.
  virtual bool allows(const std::filesystem::path& folder) = 0;
};

}  // namespace quillmere::files
