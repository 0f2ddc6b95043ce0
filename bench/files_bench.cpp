// The download path's reading and hashing: a file read out in 64 KiB chunks with SHA-256 on the
// calling thread, the same with one trip to the blocking pool per chunk (as a connection task
// does it), and a resumed prefix hashed in 1 MiB blocks; and the listing of a large folder
// (walk, metadata, NFC names, both sorts and the cut to one reply).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>

#include "core/files/browse.hpp"
#include "core/files/get_file.hpp"
#include "rt/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillmere;

constexpr std::size_t kFileBytes = 32 * 1024 * 1024;
constexpr int kListedFiles = 2'000;
constexpr int kListedFolders = 500;

struct FileFixture {
  FileFixture() {
    test::write_text(tmp.path() / "f", std::string(kFileBytes, 'q'));
    dir = files::open_dir(tmp.path());
    entry = *files::exact_entry(dir.get(), "f");
  }
  get_file::GetFile open() const { return *get_file::GetFile::open(dir.get(), entry); }
  test::TempDir tmp{"files-bench"};
  files::Fd dir;
  files::Entry entry;
};

const FileFixture& file_fixture() {
  static const FileFixture fixture;
  return fixture;
}

void BM_ChunksOnTheCallingThread(benchmark::State& state) {
  for (auto _ : state) {
    get_file::GetFile file = file_fixture().open();
    while (std::holds_alternative<get_file::Chunk>(file.read_chunk())) {
    }
    benchmark::DoNotOptimize(file.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ChunksOnTheCallingThread)->Unit(benchmark::kMillisecond);

void BM_ChunksOnThePool(benchmark::State& state) {
  rt::runtime::Runtime runtime;
  for (auto _ : state) {
    get_file::GetFile file = file_fixture().open();
    runtime.block_on([&]() -> asio::awaitable<void> {
      for (;;) {
        const get_file::Step step = co_await get_file::read_chunk_on_pool(file);
        if (!std::holds_alternative<get_file::Chunk>(step)) break;
      }
    });
    benchmark::DoNotOptimize(file.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ChunksOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResumedPrefix(benchmark::State& state) {
  for (auto _ : state) {
    get_file::GetFile file = file_fixture().open();
    benchmark::DoNotOptimize(file.skip_to(kFileBytes).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ResumedPrefix)->Unit(benchmark::kMillisecond);

void BM_BrowseListing(benchmark::State& state) {
  test::TempDir tmp("files-bench-list");
  const fs::path folder = tmp.path() / "big";
  for (int i = 0; i < kListedFolders; ++i) fs::create_directories(folder / ("Folder " + std::to_string(i)));
  for (int i = 0; i < kListedFiles; ++i) test::write_text(folder / ("photo-" + std::to_string(i) + ".jpg"), "x");
  const browse::Browse b({{"quillmere", tmp.path() / "receive"}, {"folder:big", folder}}, {});
  for (auto _ : state) {
    auto rows = b.list("folder:big", "");
    benchmark::DoNotOptimize(rows.ok());
  }
  state.SetItemsProcessed(state.iterations() * (kListedFiles + kListedFolders));
}
BENCHMARK(BM_BrowseListing)->Unit(benchmark::kMillisecond);

}  // namespace
