#pragma once
// The access logs of the settings folder: "rdp-access.json" (one entry per remote-desktop
// tunnel) and "remote-access.json" (sessions from outside the home, their actions, refused
// attempts and one-off events). Every change is written at once, except a repeated note that
// comes less than 10 s after the last note's write: that write waits for the next write of
// any kind, or for the log's end.
//
// An RdpLog is plain state: its owner keeps it behind a mutex and holds that for each call. Its
// file is written through a FileSaver: by the caller by default, by the blocking pool after
// write_on (saves that queue up there become one write of the newest entries). Times are Unix
// seconds, passed in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/state/file_saver.hpp"
#include "proto/record.hpp"
#include "base/result.hpp"

namespace quillmere::rdp_log {

inline constexpr std::string_view kRdpFileName = "rdp-access.json";
inline constexpr std::size_t kRdpLimit = 20;
inline constexpr std::string_view kRemoteFileName = "remote-access.json";
inline constexpr std::size_t kRemoteLimit = 50;

inline constexpr std::size_t kMaxActions = 20;
inline constexpr std::uint64_t kRepeatWindowSecs = 3600;  // a note this close repeats the last
inline constexpr std::uint64_t kWriteDeferSecs = 10;      // repeats this soon are written later

struct RdpAccess {
  std::uint64_t id = 0;
  std::string device_name;
  std::uint64_t started = 0;
  std::optional<std::uint64_t> ended;  // none while the access is open
  bool remote = false;
  bool notified = false;
  std::optional<std::uint64_t> to_phone;  // tunnel bytes
  std::optional<std::uint64_t> to_pc;
  bool cut = false;  // found open at load: its end is unknown
  std::optional<std::string> refused;
  std::uint32_t attempts = 0;
  std::optional<std::string> device_id;
  std::vector<std::string> actions;
  std::optional<std::string> event;

  // The members of an entry in the file, in written order.
  static constexpr auto fields() {
    using namespace record;
    return std::tuple{required("id", &RdpAccess::id),
                      required("deviceName", &RdpAccess::device_name),
                      required("started", &RdpAccess::started),
                      null_when_absent("ended", &RdpAccess::ended),
                      required("remote", &RdpAccess::remote),
                      defaulted("notified", &RdpAccess::notified),
                      record::optional("toPhone", &RdpAccess::to_phone),
                      record::optional("toPc", &RdpAccess::to_pc),
                      only_true("cut", &RdpAccess::cut),
                      record::optional("refused", &RdpAccess::refused),
                      non_zero("attempts", &RdpAccess::attempts),
                      record::optional("deviceId", &RdpAccess::device_id),
                      non_empty("actions", &RdpAccess::actions),
                      record::optional("event", &RdpAccess::event)};
  }

  friend bool operator==(const RdpAccess&, const RdpAccess&) = default;
};

// Byte counts of a remote-desktop tunnel.
struct TunnelBytes {
  std::uint64_t to_phone = 0;
  std::uint64_t to_pc = 0;
};

// The entries of a log file's text, oldest first; the error names the first rule broken.
Result<std::vector<RdpAccess>, std::string> read_entries(std::string_view text);
// The text of a log file holding these entries: {"entries": [...]}, pretty.
std::string write_entries(const std::vector<RdpAccess>& entries);

class RdpLog {
 public:
  // "rdp-access.json" with at most 20 entries.
  static RdpLog open(const std::filesystem::path& settings_dir);
  // Loads the file; a missing or unreadable one gives an empty log, a damaged one an empty log
  // and a warning (the file stays until the next write). Entries found open become cut. A
  // limit of 0 counts as 1. Never fails.
  static RdpLog open_file(const std::filesystem::path& settings_dir, std::string_view file_name,
                          std::size_t limit);

  RdpLog(RdpLog&& other) noexcept;
  RdpLog& operator=(RdpLog&& other) noexcept;
  RdpLog(const RdpLog&) = delete;
  RdpLog& operator=(const RdpLog&) = delete;
  // Writes the file when a write is pending, and waits for the writes handed over.
  ~RdpLog();

  // Writes the file on `pool` from now on, without waiting; none writes on the caller's thread.
  void write_on(std::optional<file_saver::Pool> pool);
  // Waits until the writes handed over so far are done.
  void flush();

  // Appends an open entry and writes the file; gives the entry's id.
  std::uint64_t begin(std::string_view device_name, bool remote, std::uint64_t now);
  // Closes the open, uncut entry with this id: ends it now (with the tunnel's byte counts where
  // given) and writes the file. Nothing when there is no such entry.
  void close(std::uint64_t id, std::uint64_t now, std::optional<TunnelBytes> bytes = std::nullopt);
  // A refused attempt or a one-off event: merged into the newest entry when it repeats it,
  // otherwise appended as a closed entry.
  void note(std::string_view device_name, std::optional<std::string> device_id,
            std::optional<std::string> refused, std::optional<std::string> event, std::uint64_t now);
  // Adds an action to the open, uncut entry with this id (at most 20, no immediate repeat).
  void note_action(std::uint64_t id, std::string_view action);
  // Writes the whole log; a failure is logged (by the thread that writes), never returned.
  void save();

  // Copies, newest first.
  std::vector<RdpAccess> recent() const;
  std::vector<RdpAccess> unnotified() const;
  // Marks every entry notified and writes the file, when any was not.
  void mark_notified();

  const std::vector<RdpAccess>& entries() const { return entries_; }  // oldest first
  std::uint64_t next_id() const { return next_id_; }
  bool write_pending() const { return write_pending_; }

 private:
  // A new entry at the end with the next id; the caller trims and saves.
  RdpAccess& append(std::string_view device_name, bool remote, std::uint64_t now);
  RdpLog(std::filesystem::path path, std::size_t limit);
  RdpAccess* open_entry(std::uint64_t id);
  void trim();

  std::filesystem::path path_;
  std::shared_ptr<file_saver::FileSaver> saver_;  // none once moved from
  std::vector<RdpAccess> entries_;
  std::uint64_t next_id_ = 1;
  std::size_t limit_ = 1;
  std::uint64_t last_write_ = 0;
  bool write_pending_ = false;
};

}  // namespace quillmere::rdp_log
