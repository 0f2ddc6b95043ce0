#include "core/state/file_saver.hpp"

#include <boost/asio/post.hpp>

namespace quillmere::file_saver {

std::shared_ptr<FileSaver> FileSaver::create(std::filesystem::path path, OnFailure on_failure) {
  return std::shared_ptr<FileSaver>(new FileSaver(std::move(path), std::move(on_failure)));
}

FileSaver::FileSaver(std::filesystem::path path, OnFailure on_failure)
    : path_(std::move(path)), on_failure_(std::move(on_failure)) {}

void FileSaver::write_on(std::optional<Pool> pool) {
  std::lock_guard lock(mutex_);
  pool_ = std::move(pool);
}

void FileSaver::save(std::string text) {
  std::unique_lock lock(mutex_);
  next_ = std::move(text);
  if (writing_ || posted_) return;  // the running drain takes it
  if (!pool_) {
    drain(lock);
    return;
  }
  posted_ = true;
  boost::asio::post(*pool_, [self = shared_from_this()] {
    std::unique_lock lock(self->mutex_);
    self->posted_ = false;
    if (!self->writing_) self->drain(lock);
  });
}

void FileSaver::flush() {
  std::unique_lock lock(mutex_);
  if (!writing_) {
    posted_ = false;  // the job, should it still run, finds nothing to do
    drain(lock);
  }
  idle_.wait(lock, [&] { return !writing_ && !next_; });
}

void FileSaver::drain(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (next_) {
    const std::string text = std::move(*next_);
    next_.reset();
    lock.unlock();
    const auto written = state_file::write_atomic(path_, text);
    if (!written) on_failure_(written.error());
    lock.lock();
  }
  writing_ = false;
  idle_.notify_all();
}

}  // namespace quillmere::file_saver
