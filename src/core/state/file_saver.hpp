#pragma once
// One state file written in the background: each save hands over the file's newest text, and a
// job on the blocking pool writes it atomically (state_file::write_atomic). Saves handed over
// while a write runs become one write of the newest text, and writes run one at a time in the
// order asked, so the file never goes back to an older text and no save is lost. Without a pool
// the caller writes at once. Safe to use from any thread.

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/state/state_file.hpp"

namespace quillmere::file_saver {

// The blocking pool's executor (rt::runtime::BlockingExecutor).
using Pool = boost::asio::thread_pool::executor_type;

class FileSaver : public std::enable_shared_from_this<FileSaver> {
 public:
  // Told of every write that failed, on the thread that wrote.
  using OnFailure = std::function<void(const state_file::Error&)>;

  static std::shared_ptr<FileSaver> create(std::filesystem::path path, OnFailure on_failure);

  // Writes on `pool` from now on; none writes on the caller's thread.
  void write_on(std::optional<Pool> pool);

  // The file's new text: written now without a pool, else by a pool job soon.
  void save(std::string text);

  // Waits until every text handed over so far was written or failed. A write the pool has not
  // started yet (a pool that was stopped never will) is done here instead.
  void flush();

 private:
  FileSaver(std::filesystem::path path, OnFailure on_failure);
  // Writes the newest text until none is waiting; runs on one thread at a time.
  void drain(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  const OnFailure on_failure_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<Pool> pool_;
  std::optional<std::string> next_;  // the newest text, not yet written
  bool posted_ = false;              // a pool job to drain is on its way
  bool writing_ = false;             // some thread is draining
};

}  // namespace quillmere::file_saver
