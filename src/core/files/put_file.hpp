#pragma once
// One upload in progress. Its bytes go into a hidden partial file in the receive folder, whatever
// the destination; at the end the whole file is checked against the phone's SHA-256 and moved
// under a free name into its destination, never over an existing entry. An upload with a resume
// key keeps its partial file when it is dropped unfinished, so that a later upload with the same
// key continues where the file ends. Also the free-name search, the forgetting of a key's
// partial files and the sweep of stale ones.
//
// Partial files: "." + final name + "." + key + ".quillmere-part" with a key, "." + final name +
// ".quillmere-part" without one. Everything here blocks on the file system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/files/files.hpp"
#include "core/files/sha256.hpp"
#include "base/result.hpp"

namespace quillmere::put_file {

using files::FileErrorReason;

inline constexpr std::uint64_t kMaxUploadBytes = 4'294'967'296;     // 4 GiB, inclusive
inline constexpr std::chrono::seconds kKeyedPartLifetime{86'400};    // after its last change
inline constexpr std::size_t kRehashBlockBytes = 1'048'576;          // re-reading a resumed file
// How often a finished upload moves on to the next free name because another entry took the
// chosen one between the check and the move.
inline constexpr int kMaxNameRaces = 64;

class PutFile {
 public:
  // Starts or resumes an upload of `name` (`size` bytes announced) into `target`, or into the
  // receive folder `receive` when there is no target. With a key, a partial file of that key is
  // resumed when it can be: the final name is then the one it records and `written` its length.
  static Result<PutFile, FileErrorReason> begin(const std::filesystem::path& receive, std::string_view name,
                                                std::uint64_t size, const std::optional<std::string>& key,
                                                const std::optional<std::filesystem::path>& target);

  PutFile(PutFile&& other) noexcept;
  PutFile& operator=(PutFile&&) = delete;
  // Unless finished: closes the partial file and deletes it unless it is kept for a resume.
  ~PutFile();

  const std::string& final_name() const { return final_name_; }
  const std::filesystem::path& part_path() const { return part_path_; }
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t written() const { return written_; }
  bool keep_part() const { return keep_part_; }
  // The partial file goes with the upload, key or not.
  void abandon() { keep_part_ = false; }

  // Appends a chunk that starts at `written` and stays within the announced size: the new
  // `written`. On a failure nothing is counted.
  Result<std::uint64_t, FileErrorReason> write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Checks the whole file against `expected` (base64url SHA-256) and moves it into its
  // destination: the name it now has. Ends the upload either way; after a failure the partial
  // file is gone.
  static Result<std::string, FileErrorReason> finish(PutFile put, std::string_view expected);

 private:
  PutFile(std::filesystem::path receive, std::string final_name, std::filesystem::path part_path,
          std::optional<std::filesystem::path> target, std::uint64_t total_size, files::Fd file, bool keep_part);
  // The partial file of `key`, resumed when it is a regular file no longer than `size`, its
  // recorded name is still acceptable and it can be read whole; deleted when not.
  static std::optional<PutFile> try_resume(const std::filesystem::path& receive, const std::string& key,
                                           std::uint64_t size, const std::optional<std::filesystem::path>& target);
  Status<FileErrorReason> place();

  std::filesystem::path receive_dir_;
  std::string final_name_;
  std::filesystem::path part_path_;
  std::optional<std::filesystem::path> target_dir_;
  sha256::Sha256 hasher_;
  std::uint64_t total_size_ = 0;
  std::uint64_t written_ = 0;
  files::Fd part_file_;
  bool finished_ = false;
  bool keep_part_ = false;
};

// A name under which a new file can be placed in `target` (the receive folder when none): the
// name itself, else "stem (n).ext" for the smallest free n from 2. A name counts as taken by an
// entry of the destination and by a partial file in the receive folder that will become it.
std::string free_name(const std::filesystem::path& receive, std::string_view name,
                      const std::optional<std::filesystem::path>& target);
// Deletes the partial files of a resume key; whether at least one went.
bool forget(const std::filesystem::path& receive, std::string_view key);
// Deletes the stale partial files: unkeyed ones, and keyed ones last changed a day ago or more
// (or in the future). Reports nothing.
void sweep_parts(const std::filesystem::path& receive);

}  // namespace quillmere::put_file
