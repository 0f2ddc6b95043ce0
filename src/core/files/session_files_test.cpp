// File transfers through a whole session with the real FileSession: the phone lists, uploads into
// a browse folder, downloads the file back, and resumes a keyed upload on a second connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "core/files/file_session.hpp"
#include "proto/frame.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"

namespace quillmere::session {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

// Sets up a server whose sessions get the real file session, with a receive folder and one browse
// root, "documents", next to the configuration folder. The settings lambda runs inside the base
// constructor, before this class is built, so it works from `c` alone and cannot call `receive` or
// `docs`.
class SessionFiles : public SessionTest {
 protected:
  SessionFiles()
      : SessionTest(
            [](server_config::ServerConfig& c) {
              // Comes first so that the folders set below have the last word.
              test_config(c);
              c.shared_folder = c.dir.parent_path() / "Quillmere";
              c.browse_roots = {{"documents", c.dir.parent_path() / "Documents"}};
            },
            server::SessionParts{nullptr, nullptr, file_session::make_file_session}) {
    // The folder and the access setting are in place before `refresh_files` is called, so that the
    // refresh finds both.
    fs::create_directories(docs());
    world.edit_settings([](settings::Settings& s) { s.file_access = settings::FileAccess::Both; });
    world.shared->refresh_files();
  }

  // This and `docs` repeat the paths given to the configuration above; a change to one side needs
  // the same change on the other.
  fs::path receive() const { return world.dir().parent_path() / "Quillmere"; }
  fs::path docs() const { return world.dir().parent_path() / "Documents"; }

  // An authenticated phone past its relay and files messages.
  asio::awaitable<TestPhone> served() {
    TestPhone phone = co_await authenticated(test::phone(1));
    // Both messages have to be taken off here, or a test's first `next_text` would return one of
    // them in place of the answer it expects.
    for (int i = 0; i < 2; ++i) (void)co_await next_text(phone);
    co_return std::move(phone);
  }
};

TEST_F(SessionFiles, APhoneUploadsIntoABrowseFolderAndTakesTheFileBack) {
  const std::string text(100'000, 'q');
  test::LogCapture logs(log::get("quillmere_core::session"), 16);
  run_test([&]() -> asio::awaitable<void> {
    // Subscribed before the phone connects, so that the connection's own event is among those
    // counted at the end.
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();
    {
      const Message put = message::FilePut{1, "a.txt", text.size(), std::nullopt, "documents", ""};
      co_await phone.send(put);
      const std::string got = co_await next_text(phone);
      // The first number repeats the request's id, the second is the transfer that chunks and acks
      // refer to. An upload without a key gets no offset.
      EXPECT_EQ(got, json_of(message::FilePutOk{1, 1, "a.txt", std::nullopt}));
    }
    // Two chunks, at 0 and 50,000. The first stays below the 65,535 bytes that call for an ack, so
    // the only ack to read is the one for 100,000.
    for (std::size_t at = 0; at < text.size(); at += 50'000) {
      const std::vector<std::uint8_t> chunk = frame::encode_file_chunk(1, at, test::bytes_of(std::string_view(text).substr(at, 50'000)));
      co_await phone.send_binary(chunk);
    }
    {
      const std::string got = co_await next_text(phone);  // more than 65,535 bytes, and the end
      EXPECT_EQ(got, json_of(message::FileAck{1, 100'000}));
    }
    {
      const Message end = message::FilePutEnd{1, test::sha256_b64(text)};
      co_await phone.send(end);
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, json_of(message::FileDone{1, "a.txt"}));
    }
    {
      const Message list = message::FileList{2, "documents", std::nullopt};
      co_await phone.send(list);
      const std::string got = co_await next_text(phone);
      EXPECT_THAT(got, ::testing::HasSubstr(R"("files":[{"name":"a.txt","size":100000,)"));
    }
    {
      const Message get = message::FileGet{3, "a.txt", "documents", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      co_await phone.send(get);
      const std::string got = co_await next_text(phone);
      // The download is transfer 2: uploads and downloads of a connection share one numbering,
      // apart from the request ids.
      EXPECT_THAT(got, ::testing::StartsWith(R"({"type":"file_get_ok","id":3,"transfer":2,"size":100000,)"));
    }
    std::string back;
    // Binary frames carry the file and are acked with the total received so far. The first text
    // message must be the end of the download, with the digest of the same content. If receiving
    // or decoding fails the loop just ends, and the comparison of `back` with `text` reports what
    // is missing.
    for (;;) {
      auto in = co_await phone.recv();
      if (!in.ok()) break;
      if (auto* bytes = std::get_if<test::Bytes>(&*in)) {
        auto chunk = frame::decode_file_chunk(*bytes);
        if (!chunk) break;
        back.append(chunk->data.begin(), chunk->data.end());
        const Message ack = message::FileAck{2, back.size()};
        co_await phone.send(ack);
        continue;
      }
      EXPECT_EQ(json_of(std::get<Message>(*in)), json_of(message::FileGetEnd{2, test::sha256_b64(text)}));
      break;
    }
    EXPECT_EQ(back, text);
    std::vector<std::string> seen;
    // Events may arrive after the phone has its last message, so they are polled for; `seen`
    // gathers them across polls because a poll may bring only some.
    const bool both = co_await eventually([&] {
      for (std::string& event : test::take_events(events)) seen.push_back(std::move(event));
      return seen.size() >= 3;  // connected, received, taken
    });
    EXPECT_TRUE(both);
    EXPECT_THAT(seen, ::testing::IsSupersetOf({"FileReceived phone-1 문서/a.txt local",
                                               "FileTaken phone-1 문서/a.txt local"}));
  });
  EXPECT_EQ(test::read_text(docs() / "a.txt"), text);
  settle();
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({"폰에서 파일 받음: 문서/a.txt (100000바이트, 폰 1)",
                                                        "폰으로 파일 보냄: 문서/a.txt (100000바이트, 폰 1)"}));
}

// Keeps every thread of the runtime's blocking pool busy until released (at the latest when it
// goes), so that jobs posted meanwhile wait.
class PoolFull {
 public:
  explicit PoolFull(rt::runtime::Runtime& rt) {
    // One promise releases all the jobs, so they share its future. Each job holds its own copy,
    // which stays valid even when the promise is gone.
    const std::shared_future<void> wait = release_.get_future().share();
    for (std::size_t i = 0; i < rt::runtime::kBlockingThreads; ++i) {
      // As many jobs as the pool has threads, each blocking one. They count themselves through
      // `this`, so the object has to outlive the start of every job.
      boost::asio::post(rt.blocking_executor(), [this, wait] {
        ++held;
        wait.wait();
      });
    }
  }
  // The jobs keep this object's address, so it must not be duplicated.
  PoolFull(const PoolFull&) = delete;
  PoolFull& operator=(const PoolFull&) = delete;
  ~PoolFull() { release(); }
  void release() {
    // Setting a promise twice throws, and `release` runs twice when a test calls it before the
    // destructor does.
    if (!released_) release_.set_value();
    released_ = true;
  }
  // Atomic because the pool's threads raise it while the test reads it.
  std::atomic<std::size_t> held{0};

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// A listing is read on the blocking pool: while it waits there, the session goes on answering,
// and the listing's answer follows once the pool reads it.
TEST_F(SessionFiles, TheSessionAnswersWhileAListingWaitsOnThePool) {
  test::write_text(docs() / "d.txt", "d");
  // Declared outside the coroutine, so it outlives the whole run, and its destructor frees the
  // pool even if the test ends early.
  PoolFull full(runtime);
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    // Until every thread is held, a free one could read the listing at once, and its answer might
    // come before the Pong.
    EXPECT_TRUE(co_await eventually([&] { return full.held == rt::runtime::kBlockingThreads; }));
    const Message list = message::FileList{1, "documents", std::nullopt};
    co_await phone.send(list);
    const Message ping = message::Ping{2};
    co_await phone.send(ping);
    // The listing was asked for first, yet the Pong is the next message: the session did not wait
    // for the pool.
    EXPECT_EQ(co_await next_text(phone), json_of(message::Pong{2}));
    full.release();
    EXPECT_THAT(co_await next_text(phone),
                ::testing::StartsWith(R"({"type":"file_list_ok","id":1,"files":[{"name":"d.txt",)"));
  });
}

TEST_F(SessionFiles, AKeyedUploadResumesOnTheNextConnectionAtItsOffset) {
  const std::string key = "resume-0123456789abcdef";
  test::LogCapture logs(log::get("quillmere_core::session"), 16);
  run_test([&]() -> asio::awaitable<void> {
    {
      // The phone lives only in this block; leaving it drops the connection with 5 of 10 bytes
      // sent.
      TestPhone phone = co_await served();
      const Message put = message::FilePut{1, "b.bin", 10, key, std::nullopt, std::nullopt};
      co_await phone.send(put);
      const std::string got = co_await next_text(phone);
      // With a key the answer names the offset to continue from, 0 for a new upload.
      EXPECT_EQ(got, json_of(message::FilePutOk{1, 1, "b.bin", 0}));
      const std::vector<std::uint8_t> chunk = frame::encode_file_chunk(1, 0, test::bytes_of("01234"));
      co_await phone.send_binary(chunk);
      // Five bytes are too few for an ack, so the Pong serves as the sign that the chunk before it
      // has been handled.
      const Message ping = message::Ping{5};
      co_await phone.send(ping);
      const std::string pong = co_await next_text(phone);  // the chunk was written before it
      EXPECT_EQ(pong, json_of(message::Pong{5}));
    }
    // The second connection waits until the first session has let go of the phone, so that the two
    // do not overlap on the partial file.
    EXPECT_TRUE(co_await eventually([&] { return !world.shared->active_device(); }));
    TestPhone phone = co_await served();
    const Message put = message::FilePut{2, "renamed.bin", 10, key, std::nullopt, std::nullopt};
    co_await phone.send(put);
    {
      const std::string got = co_await next_text(phone);
      // The recorded name b.bin replaces renamed.bin, and the offset is the 5 bytes kept. The
      // transfer is 1 again because numbering starts over with each connection.
      EXPECT_EQ(got, json_of(message::FilePutOk{2, 1, "b.bin", 5}));
    }
    const std::vector<std::uint8_t> chunk = frame::encode_file_chunk(1, 5, test::bytes_of("56789"));
    co_await phone.send_binary(chunk);
    {
      const std::string got = co_await next_text(phone);
      // The ack counts the whole file, resumed bytes included: 5 + 5 = 10. It comes despite the
      // small amount because the upload has reached its announced size.
      EXPECT_EQ(got, json_of(message::FileAck{1, 10}));
    }
    const Message end = message::FilePutEnd{1, test::sha256_b64("0123456789")};
    co_await phone.send(end);
    const std::string done = co_await next_text(phone);
    EXPECT_EQ(done, json_of(message::FileDone{1, "b.bin"}));
  });
  EXPECT_EQ(test::read_text(receive() / "b.bin"), "0123456789");
  settle();
  // The resumed file is logged once, whole, when it is complete.
  EXPECT_EQ(logs.count("폰에서 파일 받음"), 1u);
  EXPECT_EQ(logs.count("폰에서 파일 받음: b.bin (10바이트, 폰 1)"), 1u);
}

}  // namespace
}  // namespace quillmere::session
