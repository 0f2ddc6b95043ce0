/*
 * Keeps a bounded history of remote-desktop accesses in memory, oldest first, and mirrors it to
 * one JSON file. Opening reads and checks the file, then a tunnel's entry is begun, given actions
 * and closed by its id, while one-off happenings such as refusals are noted as entries that are
 * already ended. Each change rewrites the whole file, except that quick repeats of the newest note
 * only raise its count and may wait for a later save or the destructor. Ids grow from the largest
 * one in the file, so they stay usable as handles after a restart.
 */
#include "core/rdp_log.hpp"

#include <algorithm>
#include <limits>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "proto/json.hpp"
#include "proto/result.hpp"

namespace quillmere::rdp_log {
namespace {

using settings::known_members;

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxAttempts = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::rdp_log"); }

// Stays at the maximum instead of wrapping round to 0.
std::uint64_t saturating_next(std::uint64_t id) { return id == kMaxId ? id : id + 1; }
// A clock that stepped back counts as no time passed: now 90 and since 100 give 0, where plain
// unsigned subtraction would give a huge number and end the repeat window early.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// ---- reading ------------------------------------------------------------------------------

using Problem = std::optional<std::string>;

Problem wrong_type(std::string_view key) { return "invalid type for `" + std::string(key) + "`"; }

Problem read_u64(const json::Value& v, std::string_view key, std::uint64_t& out) {
  const auto n = v.as_u64();
  if (!n) return wrong_type(key);
  out = *n;
  return std::nullopt;
}

Problem read_bool(const json::Value& v, std::string_view key, bool& out) {
  const auto b = v.as_bool();
  if (!b) return wrong_type(key);
  out = *b;
  return std::nullopt;
}

Problem read_string(const json::Value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return wrong_type(key);
  out = *v.as_string();
  return std::nullopt;
}

// Absent and null both leave `out` as it was and are no problem; only a present value of the wrong
// type is.
template <class T, class Read>
Problem read_optional(const json::Value* v, std::string_view key, std::optional<T>& out, Read read) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  T value{};
  if (auto problem = read(*v, key, value)) return problem;
  out = std::move(value);
  return std::nullopt;
}

// The order must match the structured binding in read_entry, which takes the found members by
// position.
constexpr std::array<std::string_view, 14> kEntryKeys{
    "id",     "deviceName", "started",  "ended",    "remote",  "notified", "toPhone",
    "toPc",   "cut",        "refused",  "attempts", "deviceId", "actions", "event"};

Result<RdpAccess, std::string> read_entry(const json::Value& v) {
  if (!v.is_object()) return Err(std::string("invalid type: expected an entry object"));
  auto found = known_members(v, kEntryKeys);
  if (!found) return Err(std::move(found.error()));
  const auto& [id, device_name, started, ended, remote, notified, to_phone, to_pc, cut, refused,
               attempts, device_id, actions, event] = *found;
  // These four have to be present, since they are dereferenced unchecked below. "ended" is not
  // among them: an entry without it is read as not yet ended.
  for (const auto& [key, value] : {std::pair{"id", id}, {"deviceName", device_name},
                                   {"started", started}, {"remote", remote}}) {
    if (value == nullptr) return Err("missing field `" + std::string(key) + "`");
  }
  RdpAccess e;
  Problem problem;
  // Keeps the first problem only. The later reads still run, which is harmless because the
  // half-filled entry is dropped when a problem was found.
  const auto check = [&](Problem p) {
    if (p && !problem) problem = std::move(p);
  };
  check(read_u64(*id, "id", e.id));
  check(read_string(*device_name, "deviceName", e.device_name));
  check(read_u64(*started, "started", e.started));
  check(read_optional(ended, "ended", e.ended, read_u64));
  check(read_bool(*remote, "remote", e.remote));
  if (notified) check(read_bool(*notified, "notified", e.notified));
  check(read_optional(to_phone, "toPhone", e.to_phone, read_u64));
  check(read_optional(to_pc, "toPc", e.to_pc, read_u64));
  if (cut) check(read_bool(*cut, "cut", e.cut));
  check(read_optional(refused, "refused", e.refused, read_string));
  if (attempts) {
    std::uint64_t n = 0;
    check(read_u64(*attempts, "attempts", n));
    // Checked at 64 bits before the narrowing cast: 4294967296 would otherwise become 0 attempts.
    if (n > kMaxAttempts) check(wrong_type("attempts"));
    e.attempts = static_cast<std::uint32_t>(n);
  }
  check(read_optional(device_id, "deviceId", e.device_id, read_string));
  if (actions) {
    auto list = settings::read_string_list(*actions);
    if (list) {
      e.actions = std::move(*list);
    } else {
      check(wrong_type("actions"));
    }
  }
  check(read_optional(event, "event", e.event, read_string));
  if (problem) return Err(std::move(*problem));
  return e;
}

// All or nothing: one entry that fails to read rejects the whole list, and open_file then starts
// with an empty log.
Result<std::vector<RdpAccess>, std::string> read_log_file(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) return Err(std::string("invalid JSON"));
  if (!parsed->is_object()) return Err(std::string("invalid type: expected an object"));
  auto found = known_members(*parsed, std::array<std::string_view, 1>{"entries"});
  if (!found) return Err(std::move(found.error()));
  const json::Value* list = (*found)[0];
  if (list == nullptr) return Err(std::string("missing field `entries`"));
  if (!list->is_array()) return Err(std::string("invalid type for `entries`"));
  std::vector<RdpAccess> entries;
  for (const auto& item : list->items()) {
    auto entry = read_entry(item);
    if (!entry) return Err(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// ---- writing ------------------------------------------------------------------------------

json::Value entry_value(const RdpAccess& e) {
  std::vector<json::Member> m;
  const auto put = [&](std::string_view key, json::Value v) { m.push_back({std::string(key), std::move(v)}); };
  const auto put_text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) put(key, json::Value::string(*v));
  };
  put("id", settings::uint_value(e.id));
  put("deviceName", json::Value::string(e.device_name));
  put("started", settings::uint_value(e.started));
  // Written as null while the entry is open, unlike the other optional members, which are left out
  // when they hold nothing.
  put("ended", e.ended ? settings::uint_value(*e.ended) : json::Value::null());
  put("remote", json::Value::boolean(e.remote));
  put("notified", json::Value::boolean(e.notified));
  if (e.to_phone) put("toPhone", settings::uint_value(*e.to_phone));
  if (e.to_pc) put("toPc", settings::uint_value(*e.to_pc));
  if (e.cut) put("cut", json::Value::boolean(true));
  put_text("refused", e.refused);
  if (e.attempts != 0) put("attempts", settings::uint_value(e.attempts));
  put_text("deviceId", e.device_id);
  if (!e.actions.empty()) put("actions", settings::string_list(e.actions));
  put_text("event", e.event);
  return json::Value::object(std::move(m));
}

std::string log_file_text(const std::vector<RdpAccess>& entries) {
  std::vector<json::Value> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(entry_value(e));
  return settings::pretty(json::Value::object({{"entries", json::Value::array(std::move(items))}}));
}

// Whether a note repeats the newest entry (the same attempt, or the same happening again).
bool repeats(const RdpAccess& last, const std::optional<std::string>& device_id,
             const std::optional<std::string>& refused, const std::optional<std::string>& event,
             std::uint64_t now) {
  // Measured from the last repeat, because note moves `ended` forward each time. A steady run of
  // attempts therefore stays one entry, however long it lasts in total.
  if (elapsed(now, last.ended.value_or(last.started)) > kRepeatWindowSecs) return false;
  // Every refusal of phones nobody knows counts as one attempt, whatever its reason.
  const bool unknown_refusals = !device_id && refused && !last.device_id && last.refused;
  return unknown_refusals ||
         (device_id == last.device_id && refused == last.refused && event == last.event);
}

}  // namespace

// A limit of 0 becomes 1, so that trim can't remove the entry that was just appended.
RdpLog::RdpLog(std::filesystem::path path, std::size_t limit)
    : path_(std::move(path)), limit_(std::max<std::size_t>(limit, 1)) {}

// Takes over the pending write, so the moved-from log's destructor doesn't save its emptied state
// over the file.
RdpLog::RdpLog(RdpLog&& other) noexcept
    : path_(std::move(other.path_)),
      entries_(std::move(other.entries_)),
      next_id_(other.next_id_),
      limit_(other.limit_),
      last_write_(other.last_write_),
      write_pending_(std::exchange(other.write_pending_, false)) {}

RdpLog& RdpLog::operator=(RdpLog&& other) noexcept {
  if (this != &other) {
    // Repeats this log still holds back go to its own file before its path and entries are
    // replaced.
    if (write_pending_) save();
    path_ = std::move(other.path_);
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
}

RdpLog RdpLog::open(const std::filesystem::path& settings_dir) {
  return open_file(settings_dir, kRdpFileName, kRdpLimit);
}

RdpLog RdpLog::open_file(const std::filesystem::path& settings_dir, std::string_view file_name,
                         std::size_t limit) {
  RdpLog log(settings_dir / file_name, limit);
  const auto bytes = identity::read_file(log.path_);
  if (!bytes) return log;
  auto entries =
      read_log_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!entries) {
    // Nothing is written here; the unreadable file stays on disk until the next save replaces it.
    logger()->warn("원격 화면 접속 기록을 읽을 수 없어 새로 시작합니다: {}", entries.error());
    return log;
  }
  log.entries_ = std::move(*entries);
  std::uint64_t largest = 0;
  for (auto& e : log.entries_) {
    largest = std::max(largest, e.id);
    // An entry without an end was still open when the file was last written, and its tunnel can't
    // be closed through this log any more. Marking it cut makes open_entry pass over it.
    if (!e.ended) e.cut = true;
  }
  // Worked out before trimming and from the largest id, not the last one: ids 3, 7, 5 give 8.
  log.next_id_ = log.entries_.empty() ? 1 : saturating_next(largest);
  log.trim();
  return log;
}

// Leaves trimming and saving to the caller. The reference holds only until the entries next
// change.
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
  // The id is copied out first, since trim may shift the entries under the reference.
  const std::uint64_t id = append(device_name, remote, now).id;
  trim();
  save();
  return id;
}

// An id that is unknown, trimmed away, already closed or cut is ignored. Without `bytes` the
// counts stay absent, which differs from a recorded 0.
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
  // Only the newest entry is compared, so happenings A, B, A make three entries even within the
  // window.
  if (!entries_.empty() && repeats(entries_.back(), device_id, refused, event, now)) {
    RdpAccess& last = entries_.back();
    if (last.attempts < kMaxAttempts) ++last.attempts;
    // Never moves the end backwards when the clock does.
    last.ended = std::max(last.ended.value_or(now), now);
    // A burst of repeats doesn't rewrite the file each time. The held-back count goes out with the
    // next save by any method, or at destruction.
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
  // Has to follow the last use of `e`, because erasing from the front shifts the entries.
  trim();
  last_write_ = now;
  save();
}

// Drops an action equal to the one before it, so a, a, b, a is kept as a, b, a. Once kMaxActions
// are stored, the earliest ones stay and later ones are ignored.
void RdpLog::note_action(std::uint64_t id, std::string_view action) {
  RdpAccess* e = open_entry(id);
  if (e == nullptr || e->actions.size() >= kMaxActions) return;
  if (!e->actions.empty() && e->actions.back() == action) return;
  e->actions.emplace_back(action);
  save();
}

void RdpLog::save() {
  // Any save writes all entries, so it covers the deferred repeats too. A failed write is only
  // logged; the entries remain in memory and go out with the next save.
  write_pending_ = false;
  const auto written = identity::write_atomic(path_, log_file_text(entries_));
  if (!written) logger()->warn("원격 화면 접속 기록을 파일에 쓰지 못했습니다: {}", written.error().text);
}

// Copies in reverse, so the newest entry comes first.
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
    // Looks at the old flag before it is set, so the file is rewritten only if some entry was
    // still unnotified.
    changed = changed || !e.notified;
    e.notified = true;
  }
  if (changed) save();
}

// Ended and cut entries count as final, which keeps close and note_action from altering them. The
// pointer is valid only until an entry is added or trimmed.
RdpAccess* RdpLog::open_entry(std::uint64_t id) {
  for (auto& e : entries_) {
    if (e.id == id && !e.ended && !e.cut) return &e;
  }
  return nullptr;
}

void RdpLog::trim() {
  if (entries_.size() > limit_) {
    // The oldest entries are at the front: with 5 entries and a limit of 3, the first 2 go, even
    // if one of them is still open.
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(limit_));
  }
}

}  // namespace quillmere::rdp_log
