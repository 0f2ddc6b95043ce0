/*
 * Keeps a bounded list of access entries in memory, oldest first, and rewrites the whole list as
 * JSON when it changes. Loading parses the text, marks entries without an end as cut, and takes
 * the next id before trimming to the limit. Entries arrive by two paths: begin leaves one open for
 * close and note_action to find by id, while note adds one that is already ended or raises the
 * count of the newest. A deferred repeat only sets a pending flag, which the next save clears.
 */
#include "core/state/rdp_log.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "core/state/state_file.hpp"
#include "proto/json.hpp"
#include "base/result.hpp"

namespace quillmere::rdp_log {
namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxAttempts = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::rdp_log"); }

// Stays at the maximum instead of wrapping to 0; from then on new entries share that id.
std::uint64_t saturating_next(std::uint64_t id) { return id == kMaxId ? id : id + 1; }
// A clock that went back gives 0: now 900 and since 1000 would otherwise wrap to a huge unsigned
// value and look like a long gap.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// The whole file, {"entries": [...]}, as it is read: each known key at most once.
struct LogFile {
  std::vector<RdpAccess> entries;
  static constexpr auto fields() { return std::tuple{record::required("entries", &LogFile::entries)}; }
};

// Whether a note repeats the newest entry (the same attempt, or the same happening again).
bool repeats(const RdpAccess& last, const std::optional<std::string>& device_id,
             const std::optional<std::string>& refused, const std::optional<std::string>& event,
             std::uint64_t now) {
  // The window runs from the last end, which repeats push forward, so a steady series can stay one
  // entry for longer than an hour. An entry still open is measured from its start.
  if (elapsed(now, last.ended.value_or(last.started)) > kRepeatWindowSecs) return false;
  // Every refusal of phones nobody knows counts as one attempt, whatever its reason.
  const bool unknown_refusals = !device_id && refused && !last.device_id && last.refused;
  // Outside that case all three values must match; the device name is not compared.
  return unknown_refusals ||
         (device_id == last.device_id && refused == last.refused && event == last.event);
}

}  // namespace

Result<std::vector<RdpAccess>, std::string> read_entries(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) return Err(std::string("invalid JSON"));
  LogFile file;
  if (auto problem = record::read(*parsed, file, record::Repeats::Refused)) return Err(std::move(*problem));
  // A member is not moved implicitly on return, so without the move the entries would be copied.
  return std::move(file.entries);
}

std::string write_entries(const std::vector<RdpAccess>& entries) {
  std::string out;
  record::Writer w(out, record::Layout::Pretty);
  w.begin_object();
  w.key("entries");
  record::write_value(w, entries);
  w.end_object();
  return out;
}

RdpLog::RdpLog(std::filesystem::path path, std::size_t limit)
    : path_(std::move(path)),
      saver_(file_saver::FileSaver::create(path_,
                                           [](const state_file::Error& error) {
                                             // The callback captures nothing, so it stays valid
                                             // when the log is moved or destroyed, and when
                                             // another thread runs it.
                                             logger()->warn("원격 화면 접속 기록을 파일에 쓰지 못했습니다: {}",
                                                            error.text);
                                           })),
      limit_(std::max<std::size_t>(limit, 1)) {}

// Clearing the source's pending flag matters because its saver_ is now null, and its destructor
// would otherwise call save through it.
RdpLog::RdpLog(RdpLog&& other) noexcept
    : path_(std::move(other.path_)),
      saver_(std::move(other.saver_)),
      entries_(std::move(other.entries_)),
      next_id_(other.next_id_),
      limit_(other.limit_),
      last_write_(other.last_write_),
      write_pending_(std::exchange(other.write_pending_, false)) {}

RdpLog& RdpLog::operator=(RdpLog&& other) noexcept {
  if (this != &other) {
    // Changes still owed to the old file must go out before the saver and entries are replaced.
    if (write_pending_) save();
    flush();
    path_ = std::move(other.path_);
    saver_ = std::move(other.saver_);
    entries_ = std::move(other.entries_);
    next_id_ = other.next_id_;
    limit_ = other.limit_;
    last_write_ = other.last_write_;
    write_pending_ = std::exchange(other.write_pending_, false);
  }
  return *this;
}

RdpLog::~RdpLog() {
  if (write_pending_) save();
  flush();
}

void RdpLog::write_on(std::optional<file_saver::Pool> pool) {
  if (saver_) saver_->write_on(std::move(pool));
}

void RdpLog::flush() {
  if (saver_) saver_->flush();
}

RdpLog RdpLog::open(const std::filesystem::path& settings_dir) {
  return open_file(settings_dir, kRdpFileName, kRdpLimit);
}

RdpLog RdpLog::open_file(const std::filesystem::path& settings_dir, std::string_view file_name,
                         std::size_t limit) {
  RdpLog log(settings_dir / file_name, limit);
  state_file::remove_stale_temps(std::span(&log.path_, 1));
  const auto bytes = state_file::read(log.path_);
  if (!bytes) return log;
  auto entries = read_entries(state_file::text_of(*bytes));
  if (!entries) {
    logger()->warn("원격 화면 접속 기록을 읽을 수 없어 새로 시작합니다: {}", entries.error());
    return log;
  }
  log.entries_ = std::move(*entries);
  std::uint64_t largest = 0;
  for (auto& e : log.entries_) {
    largest = std::max(largest, e.id);
    // Only memory changes here; the file gets the mark with the next save.
    if (!e.ended) e.cut = true;
  }
  // Must come before trim, since an entry about to be dropped may hold the largest id.
  log.next_id_ = log.entries_.empty() ? 1 : saturating_next(largest);
  log.trim();
  return log;
}

// The reference points into entries_, so it must not be used after trim or another append.
RdpAccess& RdpLog::append(std::string_view device_name, bool remote, std::uint64_t now) {
  RdpAccess& e = entries_.emplace_back();
  e.id = next_id_;
  next_id_ = saturating_next(next_id_);
  e.device_name = std::string(device_name);
  e.started = now;
  e.remote = remote;
  return e;
}

std::uint64_t RdpLog::begin(std::string_view device_name, bool remote, std::uint64_t now) {
  // The id is copied out first, because trim can shift the entries under the reference.
  const std::uint64_t id = append(device_name, remote, now).id;
  trim();
  save();
  return id;
}

void RdpLog::close(std::uint64_t id, std::uint64_t now, std::optional<TunnelBytes> bytes) {
  RdpAccess* e = open_entry(id);
  if (e == nullptr) return;
  e->ended = now;
  if (bytes) {
    e->to_phone = bytes->to_phone;
    e->to_pc = bytes->to_pc;
  }
  save();
}

void RdpLog::note(std::string_view device_name, std::optional<std::string> device_id,
                  std::optional<std::string> refused, std::optional<std::string> event,
                  std::uint64_t now) {
  if (!entries_.empty() && repeats(entries_.back(), device_id, refused, event, now)) {
    RdpAccess& last = entries_.back();
    if (last.attempts < kMaxAttempts) ++last.attempts;
    // The end never moves back: an end of 1000 and a note at 900 leave 1000.
    last.ended = std::max(last.ended.value_or(now), now);
    // Only notes set last_write_; saves from other calls leave it alone. After a write at 1000, a
    // repeat at 1009 waits and one at 1010 is written.
    if (elapsed(now, last_write_) < kWriteDeferSecs) {
      write_pending_ = true;
    } else {
      last_write_ = now;
      save();
    }
    return;
  }
  RdpAccess& e = append(device_name, true, now);
  e.ended = now;
  e.refused = std::move(refused);
  e.attempts = 1;
  e.device_id = std::move(device_id);
  e.event = std::move(event);
  trim();
  last_write_ = now;
  save();
}

void RdpLog::note_action(std::uint64_t id, std::string_view action) {
  RdpAccess* e = open_entry(id);
  if (e == nullptr || e->actions.size() >= kMaxActions) return;
  // Only the newest action is compared, so lock, sleep, lock keeps all three.
  if (!e->actions.empty() && e->actions.back() == action) return;
  e->actions.emplace_back(action);
  save();
}

void RdpLog::save() {
  // A failed write does not set the flag again; the next save carries the full list anyway.
  write_pending_ = false;
  saver_->save(write_entries(entries_));
}

std::vector<RdpAccess> RdpLog::recent() const { return {entries_.rbegin(), entries_.rend()}; }

std::vector<RdpAccess> RdpLog::unnotified() const {
  std::vector<RdpAccess> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->notified) out.push_back(*it);
  }
  return out;
}

void RdpLog::mark_notified() {
  bool changed = false;
  for (auto& e : entries_) {
    // The old value has to be read before the next line overwrites it.
    changed = changed || !e.notified;
    e.notified = true;
  }
  if (changed) save();
}

RdpAccess* RdpLog::open_entry(std::uint64_t id) {
  for (auto& e : entries_) {
    if (e.id == id && !e.ended && !e.cut) return &e;
  }
  return nullptr;
}

void RdpLog::trim() {
  // The guard keeps end() - limit_ inside the vector. With 60 entries and a limit of 50, the first
  // 10 go.
  if (entries_.size() > limit_) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(limit_));
  }
}

}  // namespace quillmere::rdp_log
