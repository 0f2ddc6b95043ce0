#include "core/files/file_session.hpp"

#include <array>
#include <deque>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/files/browse.hpp"
#include "core/files/get_file.hpp"
#include "core/files/put_file.hpp"
#include "core/files/shared_folder.hpp"

namespace quillmere::file_session {

namespace fs = std::filesystem;
using message::FileErrorReason;
using message::Message;

namespace {

constexpr std::uint64_t kAckEveryBytes = 65'535;  // an upload is acknowledged once more than this arrived
// A running download is read and hashed by one pool job per part of this many bytes, the next
// part while the chunks of the ones before are sent: parts are read ahead until as many bytes
// wait as the largest window holds, so that the window, not the reading, paces the download.
constexpr std::uint64_t kReadAheadBytes = 524'288;
constexpr std::uint64_t kQueuedBytes = get_file::kMaxWindowBytes;

struct Label {
  std::string_view key;
  std::string_view text;
};
constexpr std::array<Label, 7> kLabels{{{"quillmere", "Quillmere"},
                                        {"desktop", "바탕 화면"},
                                        {"documents", "문서"},
                                        {"downloads", "다운로드"},
                                        {"pictures", "사진"},
                                        {"videos", "동영상"},
                                        {"music", "음악"}}};

// The non-empty texts joined with "/".
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Message request_error(std::uint64_t id, FileErrorReason reason) { return message::FileError{id, std::nullopt, reason}; }
Message transfer_error(std::uint32_t transfer, FileErrorReason reason) {
  return message::FileError{std::nullopt, transfer, reason};
}

// What a preparation job hands back: a download advanced to its offset, or a resumed upload.
// `serial` names the preparation, so that a late report never completes a newer request.
struct Prepared final : Ready {
  struct Get {
    std::string label;
    Result<get_file::GetFile, get_file::Error> file;
    std::uint64_t offset = 0;
    std::uint32_t transfer = 0;
  };
  struct Put {
    Result<put_file::PutFile, FileErrorReason> file;
    std::optional<std::string> label;
  };
  Prepared(std::uint64_t id, std::uint64_t serial, std::variant<Get, Put> what)
      : id(id), serial(serial), what(std::move(what)) {}
  std::uint64_t id;
  std::uint64_t serial;
  std::variant<Get, Put> what;
};

// A part of a running download as a read-ahead job hands it back: its chunks as whole frames,
// and the file, or the read that failed. `serial` names the job, so that the part of a download
// stopped meanwhile is dropped.
struct Part final : Ready {
  struct Frame {
    FrameText frame;
    std::uint64_t end = 0;  // the file offset after its bytes
  };
  Part(std::uint64_t serial, get_file::GetFile file, std::vector<Frame> frames, bool failed)
      : serial(serial), file(std::move(file)), frames(std::move(frames)), failed(failed) {}
  std::uint64_t serial;
  get_file::GetFile file;
  std::vector<Frame> frames;
  bool failed;  // after its frames, the file could not be read further
};

// A listing job's answer: file_list_ok or file_error.
struct Listed final : Ready {
  explicit Listed(Message answer) : answer(std::move(answer)) {}
  Message answer;
};

// Reads and hashes chunks of `file` up to one part, or to its end (then its digest is set),
// each straight into the frame that carries it.
std::unique_ptr<Part> read_part(std::uint64_t serial, get_file::GetFile file, std::uint32_t transfer) {
  std::vector<Part::Frame> frames;
  std::uint64_t bytes = 0;
  bool failed = false;
  while (bytes < kReadAheadBytes) {
    const std::uint64_t offset = file.pos();
    std::string frame(frame::kFileChunkHeaderBytes + std::min<std::uint64_t>(file.size() - offset, get_file::kMaxChunkBytes),
                      '\0');
    const std::span<std::uint8_t> data(reinterpret_cast<std::uint8_t*>(frame.data()) + frame::kFileChunkHeaderBytes,
                                       frame.size() - frame::kFileChunkHeaderBytes);
    auto got = file.read_into(data);
    if (!got || *got == 0) {
      failed = !got;
      break;
    }
    const frame::FileChunkHeader header = frame::file_chunk_header(transfer, offset);
    std::copy(header.begin(), header.end(), frame.begin());
    frame.resize(frame::kFileChunkHeaderBytes + *got);
    bytes += *got;
    frames.push_back({FrameText{std::move(frame)}, offset + *got});
    if (file.digest()) break;  // the last byte was read
  }
  return std::make_unique<Part>(serial, std::move(file), std::move(frames), failed);
}

class RealFileSession final : public FileSession {
 public:
  RealFileSession(const fs::path& receive, const fs::path& settings_dir, rt::queue::Sender<ReadyItem> ready,
                  rt::runtime::BlockingExecutor pool)
      : shared_(receive),
        blocked_{settings_dir},
        ready_tx_(std::move(ready)),
        pool_(pool),
        listing_(pool),
        preparing_(pool) {}

  void set_roots(const std::vector<files::Root>& roots) override {
    browse_.reset();
    if (roots.empty()) return;
    std::vector<files::Root> all{{std::string(browse::kReceiveKey), shared_.folder()}};
    all.insert(all.end(), roots.begin(), roots.end());
    browse_.emplace(std::move(all), blocked_);
  }

  std::optional<std::vector<std::string>> offered_roots() const override {
    if (!browse_) return std::nullopt;
    return browse_->ids();
  }

  std::optional<Message> list(std::uint64_t id) override {
    return start_listing([folder = shared_, id]() -> Message {
      auto files = folder.list();
      if (!files) return request_error(id, FileErrorReason::Io);
      return message::FileListOk{id, std::move(*files), std::nullopt};
    });
  }

  std::optional<Message> list_at(std::uint64_t id, const std::string& root, const std::string& path) override {
    if (!browse_) return request_error(id, FileErrorReason::NotAllowed);
    return start_listing([browse = *browse_, id, root, path]() -> Message {
      auto rows = browse.list(root, path);
      if (!rows) return request_error(id, rows.error());
      return message::FileListOk{id, std::move(rows->files), std::move(rows->dirs)};
    });
  }

  std::optional<Message> begin_get(const message::FileGet& request) override {
    if (busy()) return request_error(request.id, FileErrorReason::Busy);
    auto file = shared_.open_get(request.name);
    if (!file) return request_error(request.id, file.error());
    return start_get(request, std::move(*file), request.name);
  }

  std::optional<Message> begin_get_at(const message::FileGet& request) override {
    if (!browse_) return request_error(request.id, FileErrorReason::NotAllowed);
    if (busy()) return request_error(request.id, FileErrorReason::Busy);
    const std::string root = request.root.value_or("");
    const std::string path = request.path.value_or("");
    auto file = browse_->open_get(root, path, request.name);
    if (!file) return request_error(request.id, file.error());
    return start_get(request, std::move(*file), joined({root_label(root), path, request.name}));
  }

  std::optional<Message> begin_put(const message::FilePut& request) override {
    return begin_put_to(request, std::nullopt, std::nullopt);
  }

  std::optional<Message> begin_put_at(const message::FilePut& request) override {
    if (!browse_) return request_error(request.id, FileErrorReason::NotAllowed);
    const std::string root = request.root.value_or("");
    const std::string path = request.path.value_or("");
    auto dir = browse_->put_dir(root, path);
    if (!dir) return request_error(request.id, dir.error());
    if (!*dir) return begin_put_to(request, std::nullopt, std::nullopt);
    return begin_put_to(request, *dir, joined({root_label(root), path}));
  }

  std::optional<Message> chunk(const frame::FileChunk& chunk) override {
    if (!put_ || put_->transfer != chunk.transfer) return std::nullopt;
    auto written = put_->file.write(chunk.offset, chunk.data);
    if (!written) {
      const std::uint32_t transfer = put_->transfer;
      drop_put();
      return transfer_error(transfer, written.error());
    }
    if (*written != put_->file.total_size() && *written - put_->last_ack <= kAckEveryBytes) return std::nullopt;
    put_->last_ack = *written;
    return message::FileAck{put_->transfer, *written};
  }

  PutEnd end_put(std::uint32_t transfer, const std::string& sha256) override {
    if (!put_ || put_->transfer != transfer) return {transfer_error(transfer, FileErrorReason::Io), std::nullopt};
    Put put = std::move(*put_);
    put_.reset();
    const std::uint64_t bytes = put.file.total_size();
    auto name = put_file::PutFile::finish(std::move(put.file), sha256);
    if (!name) return {transfer_error(transfer, name.error()), std::nullopt};
    std::string text = put.label ? *put.label + "/" + *name : *name;
    return {message::FileDone{transfer, std::move(*name)}, std::move(text), bytes};
  }

  void ack(std::uint32_t transfer, std::uint64_t received, Clock::time_point now) override {
    if (get_ && get_->transfer == transfer) get_->pace.ack(received, now);
  }

  void cancel(std::uint32_t transfer) override {
    if (put_ && put_->transfer == transfer) drop_put();
    if (get_ && get_->transfer == transfer) get_.reset();
  }

  void forget(const std::string& resume_key) override {
    // The partial file of the upload in progress, or being prepared, stays.
    if (put_) {
      const std::string part = put_->file.part_path().filename();
      const auto key = files::part_key(part);
      if (key && *key == resume_key) return;
    }
    if (pending_ && pending_->resume_key == resume_key) return;
    put_file::forget(shared_.folder(), resume_key);
  }

  bool can_send() const override { return get_ && get_->pace.can_send() && get_->step_at_hand(); }

  std::optional<GetStep> next_get() override {
    if (!get_ || !get_->step_at_hand()) return std::nullopt;
    Get& get = *get_;
    if (!get.frames.empty()) {
      Part::Frame next = std::move(get.frames.front());
      get.frames.pop_front();
      get.queued -= next.frame.bytes.size();
      get.pace.sent(next.end);
      read_ahead();
      return GetStep{GetStep::Chunk{std::move(next.frame)}};
    }
    const std::uint32_t transfer = get.transfer;
    if (get.failed) {
      get_.reset();
      return GetStep{GetStep::Failed{transfer_error(transfer, FileErrorReason::Io)}};
    }
    std::string digest = *get.file->digest();
    const std::uint64_t bytes = get.file->size();
    std::string label = std::move(get.label);
    get_.reset();
    return GetStep{GetStep::Finished{std::move(label), message::FileGetEnd{transfer, std::move(digest)}, bytes}};
  }

  std::optional<Message> complete(ReadyItem ready) override {
    if (auto* listed = dynamic_cast<Listed*>(ready.get())) return std::move(listed->answer);
    if (auto* part = dynamic_cast<Part*>(ready.get())) {
      take_part(*part);
      return std::nullopt;
    }
    auto* prepared = dynamic_cast<Prepared*>(ready.get());
    // A report for a request that was aborted meanwhile is dropped: a download's file closes,
    // a resumed upload keeps its partial file for the next resume.
    if (!prepared || !pending_ || pending_->serial != prepared->serial) return std::nullopt;
    pending_.reset();
    const std::uint64_t id = prepared->id;
    if (auto* get = std::get_if<Prepared::Get>(&prepared->what)) {
      if (!get->file) return request_error(id, FileErrorReason::Io);
      const std::uint64_t size = get->file->size();
      const std::uint64_t modified = get->file->modified();
      run_get(std::move(get->label), std::move(*get->file), get->offset, get->transfer);
      return message::FileGetOk{id, get->transfer, size, modified, get->offset};
    }
    auto& put = std::get<Prepared::Put>(prepared->what);
    if (!put.file) return request_error(id, put.file.error());
    const std::uint32_t transfer = take_transfer();
    const std::uint64_t written = put.file->written();
    std::string name = put.file->final_name();
    put_.emplace(Put{std::move(*put.file), std::move(put.label), written, transfer});
    return message::FilePutOk{id, transfer, std::move(name), written};
  }

  std::vector<Message> abort(FileErrorReason reason) override {
    std::vector<Message> out = abort_pending(reason, std::nullopt);
    cut_put(reason, out);
    cut_get(reason, out);
    return out;
  }

  // Withdrawing a right also stops a transfer of that kind still being prepared.
  std::vector<Message> abort_get(FileErrorReason reason) override {
    std::vector<Message> out = abort_pending(reason, Kind::Get);
    cut_get(reason, out);
    return out;
  }

  std::vector<Message> abort_put(FileErrorReason reason) override {
    std::vector<Message> out = abort_pending(reason, Kind::Put);
    cut_put(reason, out);
    return out;
  }

 private:
  enum class Kind { Get, Put };
  struct Pending {
    std::uint64_t id = 0;
    std::uint64_t serial = 0;
    Kind kind = Kind::Get;
    std::optional<std::string> resume_key;  // of an upload being prepared
  };
  struct Get {
    std::string label;
    std::optional<get_file::GetFile> file;  // none while a read-ahead job holds it
    get_file::Pace pace;
    std::uint32_t transfer = 0;
    std::uint64_t reading = 0;      // the serial of the job that holds the file
    std::deque<Part::Frame> frames;  // read ahead, not yet handed out
    std::uint64_t queued = 0;        // their bytes
    bool failed = false;             // after the frames, a file_error

    // A chunk, the file_error or the end can be handed out now.
    bool step_at_hand() const { return !frames.empty() || failed || (file && file->digest()); }
  };
  struct Put {
    put_file::PutFile file;
    std::optional<std::string> label;
    std::uint64_t last_ack = 0;
    std::uint32_t transfer = 0;
  };

  bool busy() const { return put_ || get_ || pending_; }

  std::uint32_t take_transfer() {
    const std::uint32_t taken = next_transfer_;
    ++next_transfer_;
    if (next_transfer_ == 0) next_transfer_ = 1;
    return taken;
  }

  std::optional<Message> start_get(const message::FileGet& request, get_file::GetFile file, std::string label) {
    const std::uint32_t transfer = take_transfer();
    const bool resume = request.offset && request.size && request.modified && *request.size == file.size() &&
                        *request.modified == file.modified() && *request.offset >= 1 &&
                        *request.offset <= file.size();
    if (resume) {
      const std::uint64_t offset = *request.offset;
      return prepare(request.id, Kind::Get, std::nullopt,
                     [file = std::move(file), label = std::move(label), offset, transfer]() mutable {
                       auto skipped = file.skip_to(offset);
                       Result<get_file::GetFile, get_file::Error> outcome =
                           skipped ? Result<get_file::GetFile, get_file::Error>(std::move(file))
                                   : Result<get_file::GetFile, get_file::Error>(Err(std::move(skipped.error())));
                       return Prepared::Get{std::move(label), std::move(outcome), offset, transfer};
                     });
    }
    const std::uint64_t size = file.size();
    const std::uint64_t modified = file.modified();
    run_get(std::move(label), std::move(file), 0, transfer);
    std::optional<std::uint64_t> offset;
    if (request.offset) offset = 0;  // a phone that asked to resume starts from the beginning
    return message::FileGetOk{request.id, transfer, size, modified, offset};
  }

  // Starts handing out `file` from `offset`, where it was read to.
  void run_get(std::string label, get_file::GetFile file, std::uint64_t offset, std::uint32_t transfer) {
    get_.emplace(Get{std::move(label), std::move(file), get_file::Pace(offset), transfer, 0, {}, 0, false});
    read_ahead();
  }

  // Hands the file to a pool job that reads its next part, unless a job holds it, its end or a
  // failure was reached, or enough is queued.
  void read_ahead() {
    Get& get = *get_;
    if (!get.file || get.failed || get.file->digest() || get.queued >= kQueuedBytes) return;
    const std::uint64_t serial = ++serials_;
    boost::asio::post(pool_, [serial, file = std::move(*get.file), transfer = get.transfer, ready = ready_tx_]() mutable {
      (void)ready.try_send(read_part(serial, std::move(file), transfer));  // after the session ended it is dropped here
    });
    get.file.reset();
    get.reading = serial;
  }

  // A read-ahead job's part: queued behind the frames still there, and the next part started.
  void take_part(Part& part) {
    if (!get_ || get_->file || get_->reading != part.serial) return;  // its download was stopped
    Get& get = *get_;
    get.file.emplace(std::move(part.file));
    for (Part::Frame& frame : part.frames) {
      get.queued += frame.frame.bytes.size();
      get.frames.push_back(std::move(frame));
    }
    get.failed = part.failed;
    read_ahead();
  }

  std::optional<Message> begin_put_to(const message::FilePut& request, const std::optional<fs::path>& target,
                                      std::optional<std::string> label) {
    if (busy()) return request_error(request.id, FileErrorReason::Busy);
    if (!request.resume) {
      auto file = put_file::PutFile::begin(shared_.folder(), request.name, request.size, std::nullopt, target);
      if (!file) return request_error(request.id, file.error());
      const std::uint32_t transfer = take_transfer();
      std::string name = file->final_name();
      const std::uint64_t written = file->written();
      put_.emplace(Put{std::move(*file), std::move(label), written, transfer});
      return message::FilePutOk{request.id, transfer, std::move(name), std::nullopt};
    }
    return prepare(request.id, Kind::Put, request.resume,
                   [receive = shared_.folder(), name = request.name, size = request.size, key = request.resume,
                    target, label = std::move(label)]() mutable {
                     return Prepared::Put{put_file::PutFile::begin(receive, name, size, key, target), std::move(label)};
                   });
  }

  // Runs a listing on the blocking pool, after the listings asked for before it, so that a large
  // folder never holds the session's worker; its answer comes through the Ready channel.
  template <class Work>
  std::optional<Message> start_listing(Work work) {
    boost::asio::post(listing_, [work = std::move(work), ready = ready_tx_]() mutable {
      (void)ready.try_send(std::make_unique<Listed>(work()));  // after the session ended it is dropped here
    });
    return std::nullopt;
  }

  // Runs `work` on the blocking pool, after the preparations asked for before it, and reports
  // its result through the Ready channel. The job holds what it works on and a sender, nothing
  // of the session, which may have ended by the time it runs.
  template <class Work>
  std::optional<Message> prepare(std::uint64_t id, Kind kind, std::optional<std::string> resume_key, Work work) {
    const std::uint64_t serial = ++serials_;
    boost::asio::post(preparing_, [work = std::move(work), ready = ready_tx_, id, serial]() mutable {
      auto item = std::make_unique<Prepared>(id, serial, work());
      (void)ready.try_send(std::move(item));  // after the session ended it is dropped here
    });
    pending_ = Pending{id, serial, kind, std::move(resume_key)};
    return std::nullopt;
  }

  std::vector<Message> abort_pending(FileErrorReason reason, std::optional<Kind> only) {
    std::vector<Message> out;
    if (pending_ && (!only || pending_->kind == *only)) {
      out.push_back(request_error(pending_->id, reason));
      pending_.reset();
    }
    return out;
  }

  void cut_put(FileErrorReason reason, std::vector<Message>& out) {
    if (!put_) return;
    out.push_back(transfer_error(put_->transfer, reason));
    drop_put();
  }

  void cut_get(FileErrorReason reason, std::vector<Message>& out) {
    if (!get_) return;
    out.push_back(transfer_error(get_->transfer, reason));
    get_.reset();
  }

  // Ends the running upload and deletes its partial file, key or not.
  void drop_put() {
    put_->file.abandon();
    put_.reset();
  }

  std::optional<Pending> pending_;
  shared_folder::SharedFolder shared_;
  std::vector<fs::path> blocked_;
  std::optional<browse::Browse> browse_;
  std::optional<Put> put_;
  std::optional<Get> get_;
  rt::queue::Sender<ReadyItem> ready_tx_;
  rt::runtime::BlockingExecutor pool_;
  // Listings run one at a time, so that their answers keep the order they were asked in.
  boost::asio::strand<rt::runtime::BlockingExecutor> listing_;
  // The preparations run one at a time, in the order asked: an aborted one and the next request
  // for the same partial file never touch it at once.
  boost::asio::strand<rt::runtime::BlockingExecutor> preparing_;
  std::uint32_t next_transfer_ = 1;
  std::uint64_t serials_ = 0;
};

}  // namespace

std::unique_ptr<FileSession> make_file_session(const fs::path& receive, const fs::path& settings_dir,
                                               rt::queue::Sender<ReadyItem> ready, rt::runtime::BlockingExecutor pool) {
  return std::make_unique<RealFileSession>(receive, settings_dir, std::move(ready), std::move(pool));
}

std::string root_label(std::string_view key) {
  for (const Label& label : kLabels) {
    if (label.key == key) return std::string(label.text);
  }
  return std::string(key);
}

}  // namespace quillmere::file_session
