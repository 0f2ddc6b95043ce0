/*
 * Turns directory entries into listing rows, orders them and cuts them to what one reply may hold.
 * fit() keeps the front of each list, so sorting has to come first for the cut to drop the rows
 * that are last in order. Folders are charged before files, and the files get what is left of the
 * shared budget.
 */
#include "core/files/listing.hpp"

#include <algorithm>
#include <numeric>

#include "proto/message.hpp"

namespace quillmere::listing {

namespace {

// Keeps the rows of one list up to the first that does not fit, adding to the running total
// and count.
template <class Row>
void keep_fitting(std::vector<Row>& rows, std::size_t& total, std::size_t& kept) {
  std::size_t n = 0;
  for (; n < rows.size() && kept < kMaxRows; ++n) {
    const std::size_t cost = message::encode_entry(rows[n]).size() + 1;
    // The row that does not fit is not charged, so a shorter row of the next list can still use
    // the room.
    if (total + cost > kMaxReplyBytes) break;
    total += cost;
    ++kept;
  }
  rows.resize(n);
}

}  // namespace

std::optional<message::DirEntry> dir_row(const std::string& name, const files::Meta& meta) {
  auto wire = files::wire_name(name);
  if (!wire) return std::nullopt;
  return message::DirEntry{std::move(*wire), meta.modified};
}

std::optional<message::FileEntry> file_row(const std::string& name, const files::Meta& meta) {
  auto wire = files::wire_name(name);
  if (!wire) return std::nullopt;
  return message::FileEntry{std::move(*wire), meta.size, meta.modified};
}

void sort_dirs(std::vector<message::DirEntry>& dirs) {
  // Each name is lower-cased once; the rows are then put in the order of their keys.
  std::vector<std::string> keys;
  keys.reserve(dirs.size());
  for (const auto& row : dirs) keys.push_back(files::lower_case(row.name));
  std::vector<std::size_t> order(dirs.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted rather than rows, so that keys[i] keeps belonging to dirs[i]; no row moves
  // until the order is final.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return dirs[a].name < dirs[b].name;
  });
  std::vector<message::DirEntry> sorted;
  sorted.reserve(dirs.size());
  for (std::size_t i : order) sorted.push_back(std::move(dirs[i]));
  dirs = std::move(sorted);
}

void sort_files(std::vector<message::FileEntry>& files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Descending, so rows with time 0 come last.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
}

void fit(std::vector<message::DirEntry>& dirs, std::vector<message::FileEntry>& files) {
  std::size_t total = kReplyStartBytes;
  std::size_t kept = 0;
  keep_fitting(dirs, total, kept);
  keep_fitting(files, total, kept);
}

}  // namespace quillmere::listing
