#pragma once
// A connection's file work as its session drives it: listings, downloads and uploads against the
// receive folder and the browse roots, one transfer at a time. The session hands it each file
// message and chunk and sends back what it answers; the jobs on the blocking pool that prepare
// a resumed transfer or read a download ahead report back through the session's Ready channel.
// Behind an interface, so that the session's dispatch can be tested on its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/files/files.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"

namespace quillmere::file_session {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// What a preparation job or a read-ahead job hands back; only the FileSession that started it
// reads it.
struct Ready {
  virtual ~Ready() = default;
};
using ReadyItem = std::unique_ptr<Ready>;

// A whole file-chunk frame in the string that the WebSocket layer sends, so that it is moved
// there rather than copied; it reads as bytes. One made of bytes copies them once.
struct FrameText {
  explicit FrameText(std::string frame) : bytes(std::move(frame)) {}
  FrameText(const Bytes& frame) : bytes(frame.begin(), frame.end()) {}  // implicit: a frame is bytes
  operator frame::ByteView() const { return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}; }

  std::string bytes;
};

// One step of the running download.
struct GetStep {
  struct Chunk {
    FrameText frame;
  };
  struct Failed {  // a file_error
    message::Message error;
  };
  struct Finished {  // the file's label, its file_get_end and its size
    std::string label;
    message::Message end;
    std::uint64_t bytes = 0;
  };
  std::variant<Chunk, Failed, Finished> kind;
};

// The answer to file_put_end: file_done or file_error, and the display text and size of a new file.
struct PutEnd {
  message::Message answer;
  std::optional<std::string> received;
  std::uint64_t bytes = 0;
};

class FileSession {
 public:
  virtual ~FileSession() = default;

  // The browse roots the service offers now (a running transfer is not touched).
  virtual void set_roots(const std::vector<files::Root>& roots) = 0;
  // The keys of the roots this connection offers, the receive folder first; none while it
  // browses nothing.
  virtual std::optional<std::vector<std::string>> offered_roots() const = 0;

  // Listings: nothing to answer yet when a listing job was started (the real FileSession reads
  // every folder on the blocking pool and answers through complete()).
  virtual std::optional<message::Message> list(std::uint64_t id) = 0;
  virtual std::optional<message::Message> list_at(std::uint64_t id, const std::string& root,
                                                  const std::string& path) = 0;
  // Downloads and uploads, from or into the receive folder (the plain forms) or a browse root
  // (_at). Nothing to answer yet when a preparation job was started.
  virtual std::optional<message::Message> begin_get(const message::FileGet& request) = 0;
  virtual std::optional<message::Message> begin_get_at(const message::FileGet& request) = 0;
  virtual std::optional<message::Message> begin_put(const message::FilePut& request) = 0;
  virtual std::optional<message::Message> begin_put_at(const message::FilePut& request) = 0;
  virtual std::optional<message::Message> chunk(const frame::FileChunk& chunk) = 0;
  virtual PutEnd end_put(std::uint32_t transfer, const std::string& sha256) = 0;
  virtual void ack(std::uint32_t transfer, std::uint64_t received, Clock::time_point now) = 0;
  virtual void cancel(std::uint32_t transfer) = 0;
  virtual void forget(const std::string& resume_key) = 0;
  // Whether the session may ask for the next step: a download runs, its bytes sent but not
  // acknowledged are below its window, and its next step is at hand (not still being read).
  virtual bool can_send() const = 0;
  // The running download's next step; none when no download runs or its next part is still
  // being read. Never reads or hashes on the calling thread.
  virtual std::optional<GetStep> next_get() = 0;
  virtual std::optional<message::Message> complete(ReadyItem ready) = 0;
  // Cut what the file settings no longer allow; each gives the file_errors to send.
  virtual std::vector<message::Message> abort(message::FileErrorReason reason) = 0;
  virtual std::vector<message::Message> abort_get(message::FileErrorReason reason) = 0;
  virtual std::vector<message::Message> abort_put(message::FileErrorReason reason) = 0;
};

// Makes a connection's FileSession: the receive folder, the settings folder (never browsed), the
// sender of the session's Ready channel and the runtime's blocking pool.
using MakeFileSession = std::function<std::unique_ptr<FileSession>(
    const std::filesystem::path& receive, const std::filesystem::path& settings_dir,
    rt::queue::Sender<ReadyItem> ready, rt::runtime::BlockingExecutor pool)>;

// The real FileSession. Listings are read by jobs on `pool`, one after another; resumed
// downloads and uploads are prepared by jobs there, one after another, and a running download is
// read and hashed a part ahead by jobs there too. All report through `ready`; a job that runs
// after its session ended touches only what it holds.
std::unique_ptr<FileSession> make_file_session(const std::filesystem::path& receive,
                                               const std::filesystem::path& settings_dir,
                                               rt::queue::Sender<ReadyItem> ready,
                                               rt::runtime::BlockingExecutor pool);

// How notices name a root: the receive folder and the default roots by their labels, any other
// key (the folders the user added) as itself.
std::string root_label(std::string_view key);

}  // namespace quillmere::file_session
