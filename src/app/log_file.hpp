#pragma once
// The application's log: one file per UTC day in the settings folder's "logs" folder
// ("quillmere-pc.YYYY-MM-DD.log", the 7 newest kept), written by a background thread through a
// bounded queue that drops lines while it is full, so logging never waits for the disk.

#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmere::log_file {

inline constexpr std::string_view kPrefix = "quillmere-pc";
inline constexpr std::string_view kSuffix = "log";
inline constexpr std::size_t kKeptFiles = 7;
inline constexpr std::size_t kQueueLines = 128'000;

// "quillmere-pc.2026-12-31.log" for the UTC date of `when`.
std::string file_name(std::chrono::system_clock::time_point when);

// Deletes the oldest log files (by creation time) of the folder until fewer than kKeptFiles
// remain, making room for one more.
void prune(const std::filesystem::path& folder);

// Writes each line to the file of its UTC day, starting a new file (after pruning) at midnight.
class DailySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens today's file; none when the folder or the file cannot be made.
  static std::shared_ptr<DailySink> open(std::filesystem::path folder);
  explicit DailySink(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~DailySink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the file for this name (making the folder when the first try fails).
  bool switch_to(const std::string& name);

  std::filesystem::path folder_;
  std::string name_;
  std::FILE* file_ = nullptr;
};

// Installs the daily log of `folder` as the default logger (INFO and above, the line form
// "2026-12-31T14:00:00.123Z INFO target: message"); false when the log cannot be opened, and the
// process then runs without logging.
bool install(const std::filesystem::path& folder);

}  // namespace quillmere::log_file
