#include "core/state/file_saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::file_saver {
namespace {

namespace fs = std::filesystem;

// Keeps one thread of a pool busy until released (at the latest when it goes).
class PoolHold {
 public:
  explicit PoolHold(boost::asio::thread_pool& pool) {
    boost::asio::post(pool, [wait = release_.get_future().share()] { wait.wait(); });
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;
  ~PoolHold() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

class FileSaverTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileSaver> saver_of(const fs::path& path) {
    return FileSaver::create(path, [this](const state_file::Error&) {
      ++failures;
      failed_on_caller = failed_on_caller || std::this_thread::get_id() == caller;
    });
  }

  test::TempDir temp{"file-saver"};
  fs::path file = temp.path() / "state.json";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> failures{0};
  std::atomic<bool> failed_on_caller{false};
};

TEST_F(FileSaverTest, SavesQueuedBehindAWriteBecomeOneWriteOfTheNewestText) {
  boost::asio::thread_pool pool(1);
  // Writes into a missing folder fail, so each write shows as one failure.
  auto saver = saver_of(temp.path() / "missing" / "state.json");
  saver->write_on(pool.get_executor());
  {
    PoolHold hold(pool);
    for (int i = 0; i < 100; ++i) saver->save(std::to_string(i));
    EXPECT_EQ(failures, 0);  // nothing is written by the caller
    hold.release();
    pool.wait();  // the pool has nothing else to run, so this returns once the burst is written
  }
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(failed_on_caller);  // told on the pool's thread

  boost::asio::thread_pool second(1);
  auto good = saver_of(file);
  good->write_on(second.get_executor());
  PoolHold hold(second);
  for (const char* text : {"a", "b", "c"}) good->save(text);
  EXPECT_FALSE(fs::exists(file));
  hold.release();
  good->flush();
  EXPECT_EQ(test::read_text(file), "c");
  EXPECT_EQ(failures, 1);
}

TEST_F(FileSaverTest, TheFileNeverGoesBackToAnOlderText) {
  constexpr int kSaves = 300;
  boost::asio::thread_pool pool(4);
  auto saver = saver_of(file);
  saver->write_on(pool.get_executor());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kSaves; ++i) saver->save(std::to_string(i));
    done = true;
  });
  int seen = 0;
  bool backwards = false;
  while (!done || seen < kSaves) {
    if (done) saver->flush();
    if (!fs::exists(file)) continue;
    const int now = std::stoi(test::read_text(file));
    backwards = backwards || now < seen;
    seen = std::max(seen, now);
  }
  writer.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(seen, kSaves);
  EXPECT_EQ(failures, 0);
}

TEST_F(FileSaverTest, FlushWritesWhatThePoolHasNotRunAndNoPoolWritesAtOnce) {
  boost::asio::thread_pool pool(1);
  auto saver = saver_of(file);
  saver->write_on(pool.get_executor());
  PoolHold hold(pool);
  saver->save("held");
  saver->flush();  // the pool's thread is held: the caller writes
  EXPECT_EQ(test::read_text(file), "held");
  hold.release();
  pool.wait();
  EXPECT_EQ(test::read_text(file), "held");

  saver->write_on(std::nullopt);
  saver->save("now");
  EXPECT_EQ(test::read_text(file), "now");
  auto failing = saver_of(temp.path() / "missing" / "x.json");
  failing->save("x");
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(failed_on_caller);
}

}  // namespace
}  // namespace quillmere::file_saver
