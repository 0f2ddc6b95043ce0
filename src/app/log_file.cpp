/*
 * Writes the default logger's lines to one file per UTC day. install opens the sink first, so a
 * folder that cannot be used leaves the default logger as it was, then puts an async logger in
 * front of it. A logged line passes through the queue to the pool's single thread, which calls
 * sink_it_; that compares the line's day with the open file's name and calls switch_to when they
 * differ. switch_to closes, prunes and opens, in that order.
 */
#include "app/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace quillmere::log_file {
namespace {

namespace fs = std::filesystem;

// The strict size test demands at least one character between the two dots: "quillmere-pc.log" has
// 16 characters against 13 + 4, so it is not a match. The middle part is not checked to be a date.
bool is_log_name(const std::string& name) {
  const std::string head = std::string(kPrefix) + ".";
  const std::string tail = "." + std::string(kSuffix);
  return name.size() > head.size() + tail.size() && name.rfind(head, 0) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The file's birth time where the file system keeps one, else its change time.
std::pair<std::int64_t, std::int64_t> created(const fs::path& file) {
  struct statx st {};
  // A file that cannot be examined gets time zero, so it sorts as the oldest and is removed first.
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &st) != 0) return {0, 0};
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  return {t.tv_sec, t.tv_nsec};
}

}  // namespace

std::string file_name(std::chrono::system_clock::time_point when) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return std::string(kPrefix) + "." + date + "." + std::string(kSuffix);
}

void prune(const fs::path& folder) {
  std::error_code error;
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, fs::path>> logs;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (is_log_name(name) && entry.is_regular_file(error)) logs.emplace_back(created(entry.path()), entry.path());
  }
  if (logs.size() < kKeptFiles) return;
  std::sort(logs.begin(), logs.end());
  // With nine logs and kKeptFiles at 7, i + 6 < 9 holds for 0, 1 and 2: three go and six stay,
  // leaving room for the file about to be opened.
  for (std::size_t i = 0; i + (kKeptFiles - 1) < logs.size(); ++i) fs::remove(logs[i].second, error);
}

std::shared_ptr<DailySink> DailySink::open(fs::path folder) {
  auto sink = std::make_shared<DailySink>(std::move(folder));
  std::lock_guard hold(sink->mutex_);
  if (!sink->switch_to(file_name(std::chrono::system_clock::now()))) return nullptr;
  return sink;
}

DailySink::~DailySink() {
  if (file_) std::fclose(file_);
}

bool DailySink::switch_to(const std::string& name) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  prune(folder_);
  const fs::path path = folder_ / name;
  // Append mode lets a restart on the same day continue the file; "e" keeps the descriptor from
  // programs this process executes.
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) {
    std::error_code error;
    fs::create_directories(folder_, error);
    file_ = std::fopen(path.c_str(), "ae");
  }
  // Stored even when the open failed, so later lines of the same day are dropped without another
  // try.
  name_ = name;
  return file_ != nullptr;
}

void DailySink::sink_it_(const spdlog::details::log_msg& msg) {
  // The message's own time decides, so a line queued just before midnight and written after it
  // still goes to the old day's file.
  const std::string name = file_name(msg.time);
  if (name != name_) (void)switch_to(name);
  if (file_ == nullptr) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);  // on the writer thread: a line is on disk before the next one is taken
}

void DailySink::flush_() {
  if (file_) std::fflush(file_);
}

bool install(const fs::path& folder) {
  auto sink = DailySink::open(folder);
  if (!sink) return false;
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  // One thread keeps the lines in queue order. The logger refers to the pool only weakly, so the
  // registry must hold it once install returns.
  auto pool = std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1);
  auto logger = std::make_shared<spdlog::async_logger>("quillmere_pc", sink, pool,
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  // The pool lives as long as the logger; the registry keeps it for the process.
  spdlog::details::registry::instance().set_tp(pool);
  return true;
}

}  // namespace quillmere::log_file
