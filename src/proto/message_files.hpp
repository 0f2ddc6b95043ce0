#pragma once
// File kinds: availability, listings, uploads, downloads and transfer control.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/record.hpp"

namespace quillmere::message {

enum class FilesAvailability { Ready, Off };
enum class FilesAccess { Read, Write, Both };
enum class FileErrorReason {
  Off, Busy, BadName, NotFound, TooLarge, DiskFull, HashMismatch, Io, NotAllowed
};

// One file of a listing.
struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since the Unix epoch, 0 when unknown
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("name", &FileEntry::name), required("size", &FileEntry::size),
                      required("modified", &FileEntry::modified)};
  }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One subfolder of a listing.
struct DirEntry {
  std::string name;
  std::uint64_t modified = 0;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("name", &DirEntry::name), required("modified", &DirEntry::modified)};
  }
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct Files {
  static constexpr std::string_view tag = "files";
  FilesAvailability state = FilesAvailability::Off;
  std::optional<std::vector<std::string>> roots;
  std::optional<bool> resume;
  std::optional<FilesAccess> access;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("state", &Files::state), record::optional("roots", &Files::roots),
                      record::optional("resume", &Files::resume),
                      record::optional("access", &Files::access)};
  }
  friend bool operator==(const Files&, const Files&) = default;
};

struct FileList {
  static constexpr std::string_view tag = "file_list";
  std::uint64_t id = 0;
  std::optional<std::string> root;
  std::optional<std::string> path;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FileList::id), record::optional("root", &FileList::root),
                      record::optional("path", &FileList::path)};
  }
  friend bool operator==(const FileList&, const FileList&) = default;
};

struct FileListOk {
  static constexpr std::string_view tag = "file_list_ok";
  std::uint64_t id = 0;
  std::vector<FileEntry> files;
  std::optional<std::vector<DirEntry>> dirs;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FileListOk::id), required("files", &FileListOk::files),
                      record::optional("dirs", &FileListOk::dirs)};
  }
  friend bool operator==(const FileListOk&, const FileListOk&) = default;
};

struct FilePut {
  static constexpr std::string_view tag = "file_put";
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> resume;
  std::optional<std::string> root;
  std::optional<std::string> path;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FilePut::id),          required("name", &FilePut::name),
                      required("size", &FilePut::size),
                      record::optional("resume", &FilePut::resume),
                      record::optional("root", &FilePut::root),
                      record::optional("path", &FilePut::path)};
  }
  friend bool operator==(const FilePut&, const FilePut&) = default;
};

struct FilePutOk {
  static constexpr std::string_view tag = "file_put_ok";
  std::uint64_t id = 0;
  std::uint32_t transfer = 0;
  std::string name;
  std::optional<std::uint64_t> offset;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FilePutOk::id), required("transfer", &FilePutOk::transfer),
                      required("name", &FilePutOk::name),
                      record::optional("offset", &FilePutOk::offset)};
  }
  friend bool operator==(const FilePutOk&, const FilePutOk&) = default;
};

struct FilePutEnd {
  static constexpr std::string_view tag = "file_put_end";
  std::uint32_t transfer = 0;
  std::string sha256;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("transfer", &FilePutEnd::transfer),
                      required("sha256", &FilePutEnd::sha256)};
  }
  friend bool operator==(const FilePutEnd&, const FilePutEnd&) = default;
};

struct FileGet {
  static constexpr std::string_view tag = "file_get";
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> root;
  std::optional<std::string> path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FileGet::id),
                      required("name", &FileGet::name),
                      record::optional("root", &FileGet::root),
                      record::optional("path", &FileGet::path),
                      record::optional("offset", &FileGet::offset),
                      record::optional("size", &FileGet::size),
                      record::optional("modified", &FileGet::modified)};
  }
  friend bool operator==(const FileGet&, const FileGet&) = default;
};

struct FileGetOk {
  static constexpr std::string_view tag = "file_get_ok";
  std::uint64_t id = 0;
  std::uint32_t transfer = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::optional<std::uint64_t> offset;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &FileGetOk::id), required("transfer", &FileGetOk::transfer),
                      required("size", &FileGetOk::size),
                      required("modified", &FileGetOk::modified),
                      record::optional("offset", &FileGetOk::offset)};
  }
  friend bool operator==(const FileGetOk&, const FileGetOk&) = default;
};

struct FileGetEnd {
  static constexpr std::string_view tag = "file_get_end";
  std::uint32_t transfer = 0;
  std::string sha256;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("transfer", &FileGetEnd::transfer),
                      required("sha256", &FileGetEnd::sha256)};
  }
  friend bool operator==(const FileGetEnd&, const FileGetEnd&) = default;
};

struct FileAck {
  static constexpr std::string_view tag = "file_ack";
  std::uint32_t transfer = 0;
  std::uint64_t received = 0;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("transfer", &FileAck::transfer),
                      required("received", &FileAck::received)};
  }
  friend bool operator==(const FileAck&, const FileAck&) = default;
};

struct FileDone {
  static constexpr std::string_view tag = "file_done";
  std::uint32_t transfer = 0;
  std::string name;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("transfer", &FileDone::transfer), required("name", &FileDone::name)};
  }
  friend bool operator==(const FileDone&, const FileDone&) = default;
};

struct FileCancel {
  static constexpr std::string_view tag = "file_cancel";
  std::uint32_t transfer = 0;
  static constexpr auto fields() {
    return std::tuple{record::required("transfer", &FileCancel::transfer)};
  }
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct FileForget {
  static constexpr std::string_view tag = "file_forget";
  std::string resume;
  static constexpr auto fields() { return std::tuple{record::required("resume", &FileForget::resume)}; }
  friend bool operator==(const FileForget&, const FileForget&) = default;
};

struct FileError {
  static constexpr std::string_view tag = "file_error";
  std::optional<std::uint64_t> id;
  std::optional<std::uint32_t> transfer;
  FileErrorReason reason = FileErrorReason::Io;
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{record::optional("id", &FileError::id),
                      record::optional("transfer", &FileError::transfer),
                      required("reason", &FileError::reason)};
  }
  friend bool operator==(const FileError&, const FileError&) = default;
};

}  // namespace quillmere::message

namespace quillmere::record {
template <>
struct ValueNames<message::FilesAvailability> {
  static constexpr std::array<std::string_view, 2> names{"ready", "off"};
};
template <>
struct ValueNames<message::FilesAccess> {
  static constexpr std::array<std::string_view, 3> names{"read", "write", "both"};
};
template <>
struct ValueNames<message::FileErrorReason> {
  static constexpr std::array<std::string_view, 9> names{
      "off", "busy", "bad_name", "not_found", "too_large", "disk_full", "hash_mismatch", "io",
      "not_allowed"};
};
}  // namespace quillmere::record
