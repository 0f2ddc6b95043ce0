#pragma once
// Which folders may be offered to the phone for browsing: the roots the user added and the gate
// that the platform puts in front of every root but the receive folder.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::files {

// A browse root: (key, folder). The phone names a root by its key.
using Root = std::pair<std::string, std::filesystem::path>;

// Held in shared ownership, usable from any thread.
class BrowseGate {
 public:
  virtual ~BrowseGate() = default;
  // Whether the platform lets this program read the folder. Cannot fail.
  virtual bool allows(const std::filesystem::path& folder) = 0;
};

// One root per folder the user added, in order. The key is "folder:" and the folder's last
// name (the folder text itself, less trailing separators, when it has none: "/", "a/.."); a key
// equal, ignoring case, to an earlier one of the list gets " (2)", " (3)"... until it is not.
std::vector<Root> custom_roots(const std::vector<std::string>& folders);

// The roots whose folder the gate allows, in order.
std::vector<Root> offered_roots(std::vector<Root> roots, BrowseGate& gate);

}  // namespace quillmere::files
