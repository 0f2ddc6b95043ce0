#include "core/files/file_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proto/message.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::file_session {
namespace {

namespace fs = std::filesystem;
using message::FileErrorReason;
using message::Message;

constexpr std::string_view kKey = "phone-chose-this-key";

// A message, or an answer that may be none, as text.
template <class T>
std::string json(const T& m) {
  if constexpr (std::is_same_v<T, std::optional<Message>>) {
    return m ? message::encode(*m) : "nothing";
  } else {
    return message::encode(Message(m));
  }
}
std::string request_error(std::uint64_t id, FileErrorReason r) { return json(message::FileError{id, std::nullopt, r}); }
std::string transfer_error(std::uint32_t t, FileErrorReason r) { return json(message::FileError{std::nullopt, t, r}); }

message::FileGet get_of(std::string name, std::optional<std::uint64_t> offset = std::nullopt,
                        std::optional<std::uint64_t> size = std::nullopt,
                        std::optional<std::uint64_t> modified = std::nullopt) {
  return message::FileGet{1, std::move(name), std::nullopt, std::nullopt, offset, size, modified};
}
message::FilePut put_of(std::uint64_t id, std::string name, std::uint64_t size,
                        std::optional<std::string> key = std::nullopt) {
  return message::FilePut{id, std::move(name), size, std::move(key), std::nullopt, std::nullopt};
}

// Keeps the one thread of a pool busy until released (at the latest when it goes), so that the
// jobs posted meanwhile wait.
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

class Files : public ::testing::Test {
 protected:
  Files() {
    fs::create_directories(receive);
    fs::create_directories(docs / "sub");
    fs::create_directories(settings);
    session = open_session();
  }

  std::unique_ptr<FileSession> open_session() {
    auto [to, from] = rt::queue::unbounded<ReadyItem>();
    ready.emplace(std::move(from));
    auto made = make_file_session(receive, settings, std::move(to), pool.get_executor());
    made->set_roots({{"documents", docs}});
    return made;
  }

  // Waits for the jobs posted to the pool so far (its one thread runs them in order).
  void pool_idle() {
    std::promise<void> idle;
    boost::asio::post(pool, [&idle] { idle.set_value(); });
    idle.get_future().wait();
  }

  // The report of the preparation job, once the pool has run it.
  ReadyItem next_ready() {
    pool_idle();
    auto item = ready->try_recv();
    if (item.ok()) return std::move(*item);
    ADD_FAILURE() << "no report from a preparation job";
    return nullptr;
  }

  // A listing's answer: the one given at once, or else the listing job's, once the pool ran it.
  Message listed(std::optional<Message> started) {
    if (started) return std::move(*started);
    auto answer = session->complete(next_ready());
    if (answer) return std::move(*answer);
    ADD_FAILURE() << "the listing job answered nothing";
    return message::Pong{0};
  }

  // Waits for the read-ahead jobs posted so far, then hands the session every report that came
  // in: parts, which answer nothing.
  void take_parts() {
    pool_idle();
    for (auto item = ready->try_recv(); item.ok(); item = ready->try_recv()) {
      EXPECT_EQ(json(session->complete(std::move(*item))), "nothing");
    }
  }

  // Chunks of the running download, until it ends: their bytes and the last step's message.
  std::pair<std::string, std::string> drain_download() {
    std::string bytes;
    for (;;) {
      auto step = session->next_get();
      if (!step) {
        take_parts();  // the next part may still be read
        step = session->next_get();
      }
      if (!step) return {bytes, "nothing"};
      if (auto* chunk = std::get_if<GetStep::Chunk>(&step->kind)) {
        auto decoded = frame::decode_file_chunk(chunk->frame);
        EXPECT_TRUE(decoded.has_value());
        if (!decoded) return {bytes, "bad frame"};
        EXPECT_EQ(decoded->offset, offset_of_next + bytes.size());
        bytes.append(decoded->data.begin(), decoded->data.end());
        session->ack(decoded->transfer, offset_of_next + bytes.size(), Clock::now());
        continue;
      }
      if (auto* failed = std::get_if<GetStep::Failed>(&step->kind)) return {bytes, json(failed->error)};
      auto& finished = std::get<GetStep::Finished>(step->kind);
      return {bytes, finished.label + " " + json(finished.end)};
    }
  }

  test::TempDir tmp{"file-session"};
  boost::asio::thread_pool pool{1};  // one thread: jobs run in the order posted
  fs::path receive = tmp.path() / "Quillmere";
  fs::path docs = tmp.path() / "Documents";
  fs::path settings = tmp.path() / "settings";
  std::optional<rt::queue::Receiver<ReadyItem>> ready;
  std::unique_ptr<FileSession> session;
  std::uint64_t offset_of_next = 0;  // where drain_download's chunks start
};

TEST(RootLabel, DefaultRootsHaveLabelsOtherKeysAreThemselves) {
  EXPECT_EQ(root_label("quillmere"), "Quillmere");
  EXPECT_EQ(root_label("desktop"), "바탕 화면");
  EXPECT_EQ(root_label("videos"), "동영상");
  EXPECT_EQ(root_label("folder:Work (2)"), "folder:Work (2)");
  EXPECT_EQ(root_label("Documents"), "Documents");  // keys are compared exactly
}

TEST_F(Files, ADownloadIsPacedByItsWindowAndEndsWithTheWholeDigest) {
  const std::string text(200'000, 'z');
  test::write_text(receive / "big.bin", text);
  const auto ok = session->begin_get(get_of("big.bin"));
  ASSERT_TRUE(ok);
  const auto* got = std::get_if<message::FileGetOk>(&*ok);
  ASSERT_NE(got, nullptr) << json(ok);
  EXPECT_EQ(got->transfer, 1u);
  EXPECT_EQ(got->size, text.size());
  EXPECT_EQ(got->offset, std::nullopt);

  // One chunk fills the first window; an acknowledgement opens it again.
  take_parts();
  ASSERT_TRUE(session->can_send());
  auto first = session->next_get();
  ASSERT_TRUE(first && std::holds_alternative<GetStep::Chunk>(first->kind));
  EXPECT_FALSE(session->can_send());
  session->ack(1, 70'000, Clock::now());  // beyond what was sent: ignored
  EXPECT_FALSE(session->can_send());
  session->ack(2, 65'536, Clock::now());  // another transfer: ignored
  EXPECT_FALSE(session->can_send());
  session->ack(1, 65'536, Clock::now());
  EXPECT_TRUE(session->can_send());

  offset_of_next = 65'536;
  const auto [rest, end] = drain_download();
  EXPECT_EQ(rest.size(), text.size() - 65'536);
  EXPECT_EQ(end, "big.bin " + json(message::FileGetEnd{1, test::sha256_b64(text)}));
  EXPECT_FALSE(session->can_send());
  EXPECT_EQ(session->next_get(), std::nullopt);

  // The next transfer takes the next number; an empty file ends without a chunk.
  test::write_text(receive / "empty", "");
  const auto second = session->begin_get(get_of("empty"));
  ASSERT_TRUE(second && std::holds_alternative<message::FileGetOk>(*second));
  EXPECT_EQ(std::get<message::FileGetOk>(*second).transfer, 2u);
  offset_of_next = 0;
  EXPECT_EQ(drain_download(), std::make_pair(std::string(), "empty " + json(message::FileGetEnd{2, test::sha256_b64("")})));
}

// Bytes that differ from chunk to chunk and part to part, so that a chunk out of place shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 65'521) % 251);
  return out;
}

TEST_F(Files, ADownloadIsReadAheadInPartsOffTheCallingThread) {
  const std::string text = pattern(3 * 524'288 + 12'345);
  test::write_text(receive / "big.bin", text);
  const auto modified = std::get<message::FileGetOk>(*session->begin_get(get_of("big.bin"))).modified;
  session->cancel(1);
  take_parts();

  struct Case {
    std::optional<std::uint64_t> offset;  // a resume taken at this offset
  };
  const std::vector<Case> cases{{std::nullopt}, {1}, {524'288 + 100}, {text.size() - 1}};
  for (const Case& c : cases) {
    std::optional<PoolHold> hold;  // the first part arrives late
    std::optional<Message> ok;
    if (c.offset) {
      EXPECT_EQ(session->begin_get(get_of("big.bin", c.offset, text.size(), modified)), std::nullopt);
      ReadyItem prepared = next_ready();
      hold.emplace(pool);
      ok = session->complete(std::move(prepared));
    } else {
      hold.emplace(pool);
      ok = session->begin_get(get_of("big.bin"));
    }
    ASSERT_TRUE(ok && std::holds_alternative<message::FileGetOk>(*ok)) << json(ok);
    const std::uint32_t transfer = std::get<message::FileGetOk>(*ok).transfer;
    // Nothing was read here: no step until the part is in.
    EXPECT_FALSE(session->can_send());
    EXPECT_EQ(session->next_get(), std::nullopt);
    hold.reset();
    offset_of_next = c.offset.value_or(0);
    const auto [rest, end] = drain_download();
    EXPECT_TRUE(rest == text.substr(offset_of_next)) << offset_of_next << ": " << rest.size() << " bytes";
    EXPECT_EQ(end, "big.bin " + json(message::FileGetEnd{transfer, test::sha256_b64(text)}));
  }
}

TEST_F(Files, AStoppedDownloadDropsItsPartStillBeingRead) {
  const std::string a = pattern(700'000);
  const std::string b = "the next download";
  test::write_text(receive / "a.bin", a);
  test::write_text(receive / "b.txt", b);
  using Stop = std::function<std::vector<Message>(FileSession&, std::uint32_t)>;
  struct Case {
    std::string name;
    Stop stop;
    std::optional<FileErrorReason> answered;  // the file_error for the download
  };
  const std::vector<Case> cases{
      {"cancel", [](FileSession& s, std::uint32_t t) { s.cancel(t); return std::vector<Message>{}; }, std::nullopt},
      {"abort_get", [](FileSession& s, std::uint32_t) { return s.abort_get(FileErrorReason::NotAllowed); }, FileErrorReason::NotAllowed},
      {"abort", [](FileSession& s, std::uint32_t) { return s.abort(FileErrorReason::Off); }, FileErrorReason::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopped with its first part in flight, and again with its second part in flight.
    for (const bool after_first : {false, true}) {
      SCOPED_TRACE(after_first);
      std::optional<PoolHold> hold(pool);
      const auto ok = session->begin_get(get_of("a.bin"));
      ASSERT_TRUE(ok && std::holds_alternative<message::FileGetOk>(*ok)) << json(ok);
      const std::uint32_t transfer = std::get<message::FileGetOk>(*ok).transfer;
      if (after_first) {
        hold.reset();
        take_parts();
        hold.emplace(pool);
        for (int i = 0; i < 8; ++i) {  // the first part, while the second one is read
          ASSERT_TRUE(session->next_get());
          session->ack(transfer, 65'536 * (i + 1), Clock::now());
        }
      }
      const auto said = c.stop(*session, transfer);
      std::vector<std::string> texts;
      for (const Message& m : said) texts.push_back(json(m));
      std::vector<std::string> expected;
      if (c.answered) expected.push_back(transfer_error(transfer, *c.answered));
      EXPECT_EQ(texts, expected);
      EXPECT_FALSE(session->can_send());
      // The next download runs while the stopped one's part is still out, and gets none of it.
      const auto next = session->begin_get(get_of("b.txt"));
      ASSERT_TRUE(next && std::holds_alternative<message::FileGetOk>(*next)) << json(next);
      const std::uint32_t next_transfer = std::get<message::FileGetOk>(*next).transfer;
      hold.reset();
      offset_of_next = 0;
      EXPECT_EQ(drain_download(), std::make_pair(b, "b.txt " + json(message::FileGetEnd{next_transfer, test::sha256_b64(b)})));
    }
  }
}

TEST_F(Files, AFileThatShrankMidDownloadEndsWithAnErrorAfterTheBytesRead) {
  const std::string text = pattern(600'000);
  test::write_text(receive / "a.bin", text);
  PoolHold hold(pool);
  const auto ok = session->begin_get(get_of("a.bin"));
  ASSERT_TRUE(ok && std::holds_alternative<message::FileGetOk>(*ok)) << json(ok);
  const std::uint32_t transfer = std::get<message::FileGetOk>(*ok).transfer;
  fs::resize_file(receive / "a.bin", 100'000);
  hold.release();
  const auto [bytes, end] = drain_download();
  EXPECT_TRUE(bytes == text.substr(0, 100'000)) << bytes.size();
  EXPECT_EQ(end, transfer_error(transfer, FileErrorReason::Io));
  EXPECT_EQ(session->next_get(), std::nullopt);
}

TEST_F(Files, AResumeIsTakenOnlyWhenTheFileIsTheSame) {
  const std::string text = "0123456789";
  test::write_text(docs / "sub" / "a.txt", text);
  const auto open = [&](std::optional<std::uint64_t> offset, std::optional<std::uint64_t> size,
                        std::optional<std::uint64_t> modified) {
    message::FileGet get = get_of("a.txt", offset, size, modified);
    get.root = "documents";
    get.path = "sub";
    return session->begin_get_at(get);
  };
  const auto first = open(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && std::holds_alternative<message::FileGetOk>(*first)) << json(first);
  const std::uint64_t modified = std::get<message::FileGetOk>(*first).modified;
  session->cancel(1);

  struct Case {
    std::optional<std::uint64_t> offset, size, modified;
    std::optional<std::uint64_t> answered;  // the offset of file_get_ok
  };
  const std::vector<Case> refused{
      {5, std::nullopt, modified, 0},   // no size
      {0, 10, modified, 0},             // offset 0
      {5, 11, modified, 0},             // another size
      {5, 10, modified + 1, 0},         // another time
      {11, 10, modified, 0},            // beyond the file
  };
  for (const Case& c : refused) {
    const auto answer = open(c.offset, c.size, c.modified);
    ASSERT_TRUE(answer && std::holds_alternative<message::FileGetOk>(*answer)) << json(answer);
    const auto& ok = std::get<message::FileGetOk>(*answer);
    EXPECT_EQ(ok.offset, c.answered) << *c.offset;
    session->cancel(ok.transfer);
  }
  take_parts();  // the parts read for the cancelled downloads are dropped

  // Taken: the answer comes from the preparation job; the digest still covers every byte.
  EXPECT_EQ(open(4, 10, modified), std::nullopt);
  EXPECT_EQ(json(open(std::nullopt, std::nullopt, std::nullopt)), request_error(1, FileErrorReason::Busy));
  const auto ready_answer = session->complete(next_ready());
  ASSERT_TRUE(ready_answer && std::holds_alternative<message::FileGetOk>(*ready_answer)) << json(ready_answer);
  const auto& ok = std::get<message::FileGetOk>(*ready_answer);
  EXPECT_EQ(ok.offset, 4u);
  offset_of_next = 4;
  const auto [rest, end] = drain_download();
  EXPECT_EQ(rest, "456789");
  EXPECT_EQ(end, "문서/sub/a.txt " + json(message::FileGetEnd{ok.transfer, test::sha256_b64(text)}));

  // An offset at the very end: the digest at once.
  EXPECT_EQ(open(10, 10, modified), std::nullopt);
  const auto at_end = session->complete(next_ready());
  ASSERT_TRUE(at_end && std::holds_alternative<message::FileGetOk>(*at_end));
  offset_of_next = 10;
  EXPECT_EQ(drain_download().second,
            "문서/sub/a.txt " + json(message::FileGetEnd{std::get<message::FileGetOk>(*at_end).transfer, test::sha256_b64(text)}));
}

TEST_F(Files, AnUploadIsAcknowledgedPerMoreThan64KiBAndAtItsEnd) {
  const std::uint64_t size = 4 * 40'000 + 10;
  const auto ok = session->begin_put(put_of(3, "photo.jpg", size));
  EXPECT_EQ(json(ok), json(message::FilePutOk{3, 1, "photo.jpg", std::nullopt}));
  const std::string chunk(40'000, 'p');
  std::string all;
  std::vector<std::string> acks;
  for (int i = 0; i < 4; ++i) {
    acks.push_back(json(session->chunk({1, all.size(), test::bytes_of(chunk)})));
    all += chunk;
  }
  EXPECT_EQ(json(session->chunk({2, all.size(), test::bytes_of("0123456789")})), "nothing");  // another transfer
  acks.push_back(json(session->chunk({1, all.size(), test::bytes_of("0123456789")})));
  all += "0123456789";
  EXPECT_THAT(acks, ::testing::ElementsAre("nothing", json(message::FileAck{1, 80'000}), "nothing",
                                           json(message::FileAck{1, 160'000}), json(message::FileAck{1, size})));
  // A busy slot; a listing is still served.
  EXPECT_EQ(json(session->begin_get(get_of("x"))), request_error(1, FileErrorReason::Busy));
  EXPECT_TRUE(std::holds_alternative<message::FileListOk>(listed(session->list(4))));

  // The wrong transfer's end leaves the upload running.
  EXPECT_EQ(json(session->end_put(9, test::sha256_b64(all)).answer), transfer_error(9, FileErrorReason::Io));
  const PutEnd end = session->end_put(1, test::sha256_b64(all));
  EXPECT_EQ(json(end.answer), json(message::FileDone{1, "photo.jpg"}));
  EXPECT_EQ(end.received, "photo.jpg");
  EXPECT_EQ(test::read_text(receive / "photo.jpg"), all);

  // An empty upload gets no acknowledgement; its end comes at once.
  EXPECT_EQ(json(session->begin_put(put_of(5, "photo.jpg", 0))), json(message::FilePutOk{5, 2, "photo (2).jpg", std::nullopt}));
  EXPECT_EQ(json(session->end_put(2, test::sha256_b64("")).answer), json(message::FileDone{2, "photo (2).jpg"}));
}

TEST_F(Files, UploadsIntoBrowseFoldersAreLabelledByRootAndPath) {
  struct Case {
    std::string root, path;
    std::string text;  // the display text of the new file
    fs::path folder;
  };
  const std::vector<Case> cases{
      {"documents", "sub", "문서/sub/n.txt", docs / "sub"},
      {"documents", "", "문서/n.txt", docs},
      {"quillmere", "", "n.txt", receive},
  };
  for (const Case& c : cases) {
    message::FilePut put = put_of(1, "n.txt", 2);
    put.root = c.root;
    put.path = c.path;
    const auto ok = session->begin_put_at(put);
    ASSERT_TRUE(ok && std::holds_alternative<message::FilePutOk>(*ok)) << json(ok);
    const std::uint32_t transfer = std::get<message::FilePutOk>(*ok).transfer;
    EXPECT_EQ(json(session->chunk({transfer, 0, test::bytes_of("hi")})), json(message::FileAck{transfer, 2}));
    const PutEnd end = session->end_put(transfer, test::sha256_b64("hi"));
    EXPECT_EQ(end.received, c.text);
    EXPECT_EQ(test::read_text(c.folder / "n.txt"), "hi");
  }
  // A bad root or path says so even while a transfer runs.
  ASSERT_TRUE(session->begin_put(put_of(1, "busy.txt", 5)));
  message::FilePut bad = put_of(2, "n.txt", 2);
  bad.root = "nowhere";
  EXPECT_EQ(json(session->begin_put_at(bad)), request_error(2, FileErrorReason::NotAllowed));
  bad.root = "documents";
  bad.path = "missing";
  EXPECT_EQ(json(session->begin_put_at(bad)), request_error(2, FileErrorReason::NotFound));
  bad.path = "sub";
  EXPECT_EQ(json(session->begin_put_at(bad)), request_error(2, FileErrorReason::Busy));
}

TEST_F(Files, AKeyedUploadSurvivesItsConnectionAndResumesOnTheNext) {
  const std::string key(kKey);
  EXPECT_EQ(session->begin_put(put_of(1, "movie.mp4", 10, key)), std::nullopt);
  const auto ok = session->complete(next_ready());
  EXPECT_EQ(json(ok), json(message::FilePutOk{1, 1, "movie.mp4", 0}));
  EXPECT_EQ(json(session->chunk({1, 0, test::bytes_of("01234")})), "nothing");
  session->forget(key);  // the running upload's key: nothing is deleted
  const fs::path part = receive / (".movie.mp4." + key + ".quillmere-part");
  EXPECT_TRUE(fs::exists(part));

  session = open_session();  // the connection ended
  EXPECT_EQ(test::read_text(part), "01234");

  // The next connection ends while its resume is still being prepared: the job runs after its
  // session has gone, its report is dropped and the partial file stays for the one after.
  {
    PoolHold hold(pool);
    EXPECT_EQ(session->begin_put(put_of(2, "movie.mp4", 10, key)), std::nullopt);
    session = open_session();
  }
  pool_idle();
  EXPECT_EQ(test::read_text(part), "01234");

  EXPECT_EQ(session->begin_put(put_of(2, "other name.mp4", 10, key)), std::nullopt);
  const auto resumed = session->complete(next_ready());
  EXPECT_EQ(json(resumed), json(message::FilePutOk{2, 1, "movie.mp4", 5}));
  EXPECT_EQ(json(session->chunk({1, 5, test::bytes_of("56789")})), json(message::FileAck{1, 10}));
  EXPECT_EQ(session->end_put(1, test::sha256_b64("0123456789")).received, "movie.mp4");
  EXPECT_EQ(test::read_text(receive / "movie.mp4"), "0123456789");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Files, CancelsAndFailedChunksDeleteThePartialFileAndFreeTheSlot) {
  const std::string key(kKey);
  const fs::path part = receive / (".a.bin." + key + ".quillmere-part");
  const auto start = [&](std::uint64_t id) {
    EXPECT_EQ(session->begin_put(put_of(id, "a.bin", 10, key)), std::nullopt);
    const auto ok = session->complete(next_ready());
    EXPECT_TRUE(ok && std::holds_alternative<message::FilePutOk>(*ok)) << json(ok);
    return ok ? std::get<message::FilePutOk>(*ok) : message::FilePutOk{};
  };
  auto first = start(1);
  (void)session->chunk({first.transfer, 0, test::bytes_of("abc")});
  session->cancel(first.transfer);
  EXPECT_FALSE(fs::exists(part));

  auto second = start(2);
  EXPECT_EQ(second.offset, 0u);  // nothing left to resume
  EXPECT_EQ(json(session->chunk({second.transfer, 3, test::bytes_of("abc")})), transfer_error(second.transfer, FileErrorReason::Io));
  EXPECT_FALSE(fs::exists(part));

  auto third = start(3);
  EXPECT_EQ(json(session->chunk({third.transfer, 0, test::bytes_of("0123456789!")})),
            transfer_error(third.transfer, FileErrorReason::Io));  // beyond the size
  EXPECT_TRUE(fs::is_empty(receive));
}

TEST_F(Files, WithdrawingARightStopsItsTransfersAlsoWhileTheyArePrepared) {
  const std::string key(kKey);
  test::write_text(receive / "a.txt", "download me");
  const auto modified = std::get<message::FileGetOk>(*session->begin_get(get_of("a.txt"))).modified;
  session->cancel(1);
  take_parts();

  // A download being prepared: stopped by withdrawing reading, not by withdrawing writing.
  message::FileGet resume = get_of("a.txt", 3, 11, modified);
  resume.id = 7;
  EXPECT_EQ(session->begin_get(resume), std::nullopt);
  EXPECT_TRUE(session->abort_put(FileErrorReason::NotAllowed).empty());
  auto cut = session->abort_get(FileErrorReason::NotAllowed);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(json(cut[0]), request_error(7, FileErrorReason::NotAllowed));
  EXPECT_EQ(session->complete(next_ready()), std::nullopt);  // its late report is dropped

  // An upload being prepared: the same for writing; its late report keeps the partial file.
  EXPECT_EQ(session->begin_put(put_of(8, "b.txt", 4, key)), std::nullopt);
  EXPECT_TRUE(session->abort_get(FileErrorReason::NotAllowed).empty());
  cut = session->abort_put(FileErrorReason::NotAllowed);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(json(cut[0]), request_error(8, FileErrorReason::NotAllowed));
  EXPECT_EQ(session->complete(next_ready()), std::nullopt);
  EXPECT_TRUE(fs::exists(receive / (".b.txt." + key + ".quillmere-part")));

  // Running transfers: each right cuts its own kind; "off" cuts whatever runs.
  const auto put = session->begin_put(put_of(9, "c.txt", 4));
  ASSERT_TRUE(put && std::holds_alternative<message::FilePutOk>(*put));
  const std::uint32_t upload = std::get<message::FilePutOk>(*put).transfer;
  EXPECT_TRUE(session->abort_get(FileErrorReason::NotAllowed).empty());
  cut = session->abort(FileErrorReason::Off);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(json(cut[0]), transfer_error(upload, FileErrorReason::Off));
  EXPECT_FALSE(fs::exists(receive / ".c.txt.quillmere-part"));
  const auto get = session->begin_get(get_of("a.txt"));
  ASSERT_TRUE(get && std::holds_alternative<message::FileGetOk>(*get));
  cut = session->abort_get(FileErrorReason::NotAllowed);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(json(cut[0]), transfer_error(std::get<message::FileGetOk>(*get).transfer, FileErrorReason::NotAllowed));
  EXPECT_EQ(session->next_get(), std::nullopt);
}

TEST_F(Files, ListingsAndTheOfferedRoots) {
  test::write_text(receive / "r.txt", "r");
  test::write_text(docs / "d.txt", "d");
  EXPECT_THAT(session->offered_roots(), ::testing::Optional(::testing::ElementsAre("quillmere", "documents")));
  const Message plain = listed(session->list(1));
  ASSERT_TRUE(std::holds_alternative<message::FileListOk>(plain));
  EXPECT_EQ(std::get<message::FileListOk>(plain).files.size(), 1u);
  EXPECT_EQ(std::get<message::FileListOk>(plain).dirs, std::nullopt);
  const Message at = listed(session->list_at(2, "documents", ""));
  ASSERT_TRUE(std::holds_alternative<message::FileListOk>(at)) << json(at);
  EXPECT_EQ(std::get<message::FileListOk>(at).dirs->size(), 1u);  // sub
  EXPECT_EQ(json(listed(session->list_at(3, "documents", "../x"))), request_error(3, FileErrorReason::BadName));

  // Without offered roots there is no browsing; the receive folder is still served by name.
  session->set_roots({});
  EXPECT_EQ(session->offered_roots(), std::nullopt);
  EXPECT_EQ(json(session->list_at(4, "quillmere", "")), request_error(4, FileErrorReason::NotAllowed));
  EXPECT_TRUE(std::holds_alternative<message::FileListOk>(listed(session->list(5))));
  EXPECT_TRUE(std::holds_alternative<message::FileGetOk>(*session->begin_get(get_of("r.txt"))));
}

// Listings are read by pool jobs, never by the caller, and answer in the order asked, also when
// the folder changes between the request and the read.
TEST_F(Files, ListingsRunOnThePoolAndAnswerInOrder) {
  PoolHold hold(pool);
  EXPECT_EQ(json(session->list(1)), "nothing");
  EXPECT_EQ(json(session->list_at(2, "documents", "")), "nothing");
  EXPECT_EQ(json(session->list_at(3, "documents", "../x")), "nothing");
  test::write_text(receive / "late.txt", "l");  // before the job reads the folder
  EXPECT_FALSE(ready->try_recv().ok());
  hold.release();
  std::vector<std::string> answers;
  for (int round = 0; round < 1000 && answers.size() < 3; ++round) {
    pool_idle();  // the listing strand hands the pool one job at a time
    for (auto item = ready->try_recv(); item.ok(); item = ready->try_recv()) {
      answers.push_back(json(session->complete(std::move(*item))));
    }
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_THAT(answers[0], ::testing::StartsWith(R"({"type":"file_list_ok","id":1,"files":[{"name":"late.txt",)"));
  EXPECT_THAT(answers[1], ::testing::StartsWith(R"({"type":"file_list_ok","id":2,)"));
  EXPECT_EQ(answers[2], request_error(3, FileErrorReason::BadName));
}

TEST_F(Files, TheSettingsFolderIsNeverBrowsed) {
  session->set_roots({{"folder:all", tmp.path()}});
  EXPECT_EQ(json(listed(session->list_at(1, "folder:all", "settings"))), request_error(1, FileErrorReason::NotFound));
  const Message top = listed(session->list_at(2, "folder:all", ""));
  ASSERT_TRUE(std::holds_alternative<message::FileListOk>(top));
  std::vector<std::string> dirs;
  for (const auto& d : *std::get<message::FileListOk>(top).dirs) dirs.push_back(d.name);
  EXPECT_THAT(dirs, ::testing::UnorderedElementsAre("Documents", "Quillmere"));
}

}  // namespace
}  // namespace quillmere::file_session
