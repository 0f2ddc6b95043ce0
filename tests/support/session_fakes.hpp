#pragma once
// Stand-ins for what a session drives beside its phone: the screen view task, the remote-desktop
// channel and the file transfers. Each records what the session asked of it and lets the test
// play the other side (a frame from the view, a connected tunnel, a download's next chunk).
// Safe to use from the test's coroutine and the session's strand at once. Header-only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/file_session.hpp"
#include "core/rdp/rdp_channel.hpp"
#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "core/server/session_parts.hpp"
#include "net/ws.hpp"
#include "core/view/view.hpp"

namespace quillmere::test {

namespace asio = boost::asio;

// The view tasks a session started, in order. A task runs until the session aborts it or drops
// its parameters; the test speaks for it through `out`.
class FakeViews {
 public:
  struct Started {
    view::ViewParams params;
    view::ViewTuning tuning;
    bool encoder = false;
    rt::queue::Sender<view::ViewOutput> out;
    rt::watch::Receiver<view::Clock::time_point> last_input;
    std::shared_ptr<bool> running = std::make_shared<bool>(true);
  };

  view::RunView runner() {
    return [this](view::ViewTask task) -> asio::awaitable<void> {
      auto running = std::make_shared<bool>(true);
      {
        std::lock_guard lock(mutex_);
        started_.push_back({*task.params.borrow(), task.tuning, task.encoder != nullptr, task.out,
                            std::move(task.last_input), running});
      }
      // Cleared however the task ends, aborted included.
      struct Clear {
        std::shared_ptr<bool> flag;
        std::mutex& mutex;
        ~Clear() {
          std::lock_guard lock(mutex);
          *flag = false;
        }
      } clear{running, mutex_};
      while ((co_await task.params.changed()).ok()) (void)task.params.borrow_and_update();
    };
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  Started& at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return started_.at(i);
  }
  bool running(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return *started_.at(i).running;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Started> started_;  // references stay valid as views are added
};

// The remote-desktop channel's far side: what the session asked (as lines: "connect 1 3389 3000",
// "open 1", "close 0", "reap"), the channel's state and its events. A tunnel's chunk queue holds
// `chunk_places` chunks, which the test takes; the test speaks for the tunnel towards the phone.
class FakeRdp {
 public:
  explicit FakeRdp(std::size_t chunk_places = 1) : chunk_places_(chunk_places) {}

  rdp_channel::MakeChannel maker() {
    return [this](const asio::any_io_executor& ex, rt::task::Group) { return std::make_unique<Channel>(*this, ex); };
  }

  // The test's side.
  void connected(std::uint64_t id) { emit({rdp_channel::Event::Connected{id, asio::ip::tcp::socket(ex_)}}); }
  void failed(std::uint64_t id) { emit({rdp_channel::Event::Failed{id}}); }
  // The tunnel finished with this traffic; the session hears of it at once.
  void ended(rdp_channel::Traffic traffic) {
    {
      std::lock_guard lock(mutex_);
      ended_ = traffic;
    }
    emit({rdp_channel::Event::Ended{}});
  }
  // What close() finds of an open tunnel: not yet announced to the phone, or announced.
  void set_announced(bool announced, rdp_channel::Traffic traffic) {
    std::lock_guard lock(mutex_);
    announced_ = announced;
    traffic_ = traffic;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string last_call() const {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? std::string() : calls_.back();
  }
  // The chunks the session fed to the open tunnel.
  rt::queue::Receiver<rdp_channel::Bytes>& chunks() { return *chunks_; }
  // Queues a message to the phone as the open tunnel would; false when none is open or its
  // queue is full or closed.
  bool to_phone(net::ws::Message m) {
    std::lock_guard lock(mutex_);
    return to_phone_ && to_phone_->try_send(std::move(m)).ok();
  }

 private:
  enum class Phase { Idle, Connecting, Open };

  class Channel final : public rdp_channel::Channel {
   public:
    Channel(FakeRdp& rdp, const asio::any_io_executor& ex) : rdp_(rdp) {
      auto [to, from] = rt::queue::unbounded<rdp_channel::Event>();
      std::lock_guard lock(rdp_.mutex_);
      rdp_.ex_ = ex;
      rdp_.events_.emplace(std::move(to));
      events_.emplace(std::move(from));
    }
    ~Channel() override {
      std::lock_guard lock(rdp_.mutex_);
      rdp_.ex_ = {};  // the session's executor goes with the session
    }
    rt::queue::Receiver<rdp_channel::Event>& events() override { return *events_; }
    bool idle() const override { return rdp_.phase() == Phase::Idle; }
    std::optional<std::uint64_t> connecting() const override {
      std::lock_guard lock(rdp_.mutex_);
      if (rdp_.phase_ != Phase::Connecting) return std::nullopt;
      return rdp_.id_;
    }
    void connect(std::uint64_t id, std::uint16_t port, rdp_channel::Duration timeout) override {
      std::lock_guard lock(rdp_.mutex_);
      rdp_.calls_.push_back("connect " + std::to_string(id) + " " + std::to_string(port) + " " +
                            std::to_string(timeout.count()));
      rdp_.phase_ = Phase::Connecting;
      rdp_.id_ = id;
    }
    rt::queue::Sender<rdp_channel::Bytes> open(std::uint64_t id, asio::ip::tcp::socket,
                                               rt::queue::Sender<net::ws::Message> to_phone) override {
      auto [to, from] = rt::queue::bounded<rdp_channel::Bytes>(rdp_.chunk_places_);
      std::lock_guard lock(rdp_.mutex_);
      rdp_.calls_.push_back("open " + std::to_string(id));
      rdp_.phase_ = Phase::Open;
      rdp_.chunks_.emplace(std::move(from));
      rdp_.to_phone_.emplace(std::move(to_phone));
      return std::move(to);
    }
    rdp_channel::CloseOutcome close(rdp_channel::Stop stop) override {
      using rdp_channel::CloseOutcome;
      std::lock_guard lock(rdp_.mutex_);
      rdp_.calls_.push_back("close " + std::to_string(static_cast<int>(stop)));
      const Phase was = std::exchange(rdp_.phase_, Phase::Idle);
      rdp_.ended_.reset();
      rdp_.to_phone_.reset();
      discard_reports();
      if (was == Phase::Connecting) return {CloseOutcome::WasConnecting{rdp_.id_}};
      if (was == Phase::Idle) return {CloseOutcome::WasIdle{}};
      if (!rdp_.announced_) return {CloseOutcome::NotAnnounced{rdp_.id_, rdp_.traffic_}};
      return {CloseOutcome::WasOpen{rdp_.traffic_}};
    }
    std::optional<rdp_channel::Traffic> reap() override {
      std::lock_guard lock(rdp_.mutex_);
      rdp_.calls_.push_back("reap");
      if (rdp_.phase_ != Phase::Open || !rdp_.ended_) return std::nullopt;
      rdp_.phase_ = Phase::Idle;
      rdp_.to_phone_.reset();
      discard_reports();
      return std::exchange(rdp_.ended_, std::nullopt);
    }

   private:
    // What close() and reap() took is never reported afterwards.
    void discard_reports() {
      while (events_->try_recv().ok()) {
      }
    }

    FakeRdp& rdp_;
    std::optional<rt::queue::Receiver<rdp_channel::Event>> events_;
  };

  Phase phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
  }
  void emit(rdp_channel::Event event) {
    std::lock_guard lock(mutex_);
    (void)events_->try_send(std::move(event));
  }

  const std::size_t chunk_places_;
  mutable std::mutex mutex_;
  asio::any_io_executor ex_;
  std::optional<rt::queue::Sender<rdp_channel::Event>> events_;
  std::optional<rt::queue::Receiver<rdp_channel::Bytes>> chunks_;
  std::optional<rt::queue::Sender<net::ws::Message>> to_phone_;  // the open tunnel's way out
  std::vector<std::string> calls_;
  Phase phase_ = Phase::Idle;
  std::uint64_t id_ = 0;
  bool announced_ = true;
  rdp_channel::Traffic traffic_;
  std::optional<rdp_channel::Traffic> ended_;
};

// A connection's file transfers, scripted: every call is recorded ("list 3", "list_at 4 docs a",
// "begin_get 5", "abort_put not_allowed", "roots 2"...), and each answer is a plain message the
// test can recognise. A download runs once begin_get is called: `chunks` file-chunk frames, then
// its end; a Ready sent through `ready()` is answered with a file_put_ok of id 99.
class FakeFiles {
 public:
  static constexpr std::uint32_t kTransfer = 7;

  file_session::MakeFileSession maker() {
    return [this](const std::filesystem::path&, const std::filesystem::path&,
                  rt::queue::Sender<file_session::ReadyItem> ready, rt::runtime::BlockingExecutor) {
      std::lock_guard lock(mutex_);
      ready_.emplace(std::move(ready));
      return std::make_unique<Session>(*this);
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many chunks the next download sends, and whether a step fails instead of its end.
  void script_download(std::uint32_t chunks, bool fails) {
    std::lock_guard lock(mutex_);
    script_chunks_ = chunks;
    script_fails_ = fails;
  }
  // Reports a finished preparation to the session.
  void ready() {
    std::lock_guard lock(mutex_);
    (void)ready_->try_send(std::make_unique<file_session::Ready>());
  }

 private:
  class Session final : public file_session::FileSession {
   public:
    explicit Session(FakeFiles& files) : f_(files) {}
    using Message = message::Message;
    using Reason = message::FileErrorReason;

    void set_roots(const std::vector<files::Root>& roots) override {
      note("roots " + std::to_string(roots.size()));
      std::lock_guard lock(f_.mutex_);
      f_.roots_ = roots;
    }
    std::optional<std::vector<std::string>> offered_roots() const override {
      std::lock_guard lock(f_.mutex_);
      if (f_.roots_.empty()) return std::nullopt;
      std::vector<std::string> keys{"quillmere"};
      for (const auto& root : f_.roots_) keys.push_back(root.first);
      return keys;
    }
    std::optional<Message> list(std::uint64_t id) override {
      note("list " + std::to_string(id));
      return message::FileListOk{id, {}, std::nullopt};
    }
    std::optional<Message> list_at(std::uint64_t id, const std::string& root, const std::string& path) override {
      note("list_at " + std::to_string(id) + " " + root + " " + path);
      return message::FileListOk{id, {}, std::vector<message::DirEntry>{}};
    }
    std::optional<Message> begin_get(const message::FileGet& m) override { return start_get("begin_get", m); }
    std::optional<Message> begin_get_at(const message::FileGet& m) override {
      return start_get("begin_get_at", m);
    }
    std::optional<Message> begin_put(const message::FilePut& m) override {
      note("begin_put " + std::to_string(m.id));
      return message::FilePutOk{m.id, kTransfer, m.name, std::nullopt};
    }
    std::optional<Message> begin_put_at(const message::FilePut& m) override {
      note("begin_put_at " + std::to_string(m.id));
      return std::nullopt;  // a preparation job would answer
    }
    std::optional<Message> chunk(const frame::FileChunk& c) override {
      note("chunk " + std::to_string(c.transfer) + " " + std::to_string(c.data.size()));
      return message::FileAck{c.transfer, c.offset + c.data.size()};
    }
    file_session::PutEnd end_put(std::uint32_t transfer, const std::string& sha256) override {
      note("end_put " + std::to_string(transfer) + " " + sha256);
      return {message::FileDone{transfer, "사진.jpg"}, "사진.jpg", 1234};
    }
    void ack(std::uint32_t transfer, std::uint64_t received, file_session::Clock::time_point) override {
      note("ack " + std::to_string(transfer) + " " + std::to_string(received));
    }
    void cancel(std::uint32_t transfer) override { note("cancel " + std::to_string(transfer)); }
    void forget(const std::string& key) override { note("forget " + key); }
    bool can_send() const override {
      std::lock_guard lock(f_.mutex_);
      return f_.downloading_;
    }
    std::optional<file_session::GetStep> next_get() override {
      using file_session::GetStep;
      std::lock_guard lock(f_.mutex_);
      if (!f_.downloading_) return std::nullopt;
      if (f_.chunks_left_ > 0) {
        --f_.chunks_left_;
        std::vector<std::uint8_t> data(100, 'd');
        return GetStep{GetStep::Chunk{frame::encode_file_chunk(kTransfer, 0, data)}};
      }
      f_.downloading_ = false;
      if (f_.script_fails_) return GetStep{GetStep::Failed{message::FileError{std::nullopt, kTransfer, Reason::Io}}};
      return GetStep{GetStep::Finished{"문서/a.txt", message::FileGetEnd{kTransfer, "ab"}, 300}};
    }
    std::optional<Message> complete(file_session::ReadyItem) override {
      note("complete");
      return message::FilePutOk{99, kTransfer, "b.txt", 10};
    }
    std::vector<Message> abort(Reason r) override { return cut("abort", r); }
    std::vector<Message> abort_get(Reason r) override { return cut("abort_get", r); }
    std::vector<Message> abort_put(Reason r) override { return cut("abort_put", r); }

   private:
    void note(std::string line) {
      std::lock_guard lock(f_.mutex_);
      f_.calls_.push_back(std::move(line));
    }
    std::optional<Message> start_get(const std::string& what, const message::FileGet& m) {
      note(what + " " + std::to_string(m.id));
      std::lock_guard lock(f_.mutex_);
      f_.downloading_ = true;
      f_.chunks_left_ = f_.script_chunks_;
      return message::FileGetOk{m.id, kTransfer, 300, 0, std::nullopt};
    }
    std::vector<Message> cut(const std::string& what, Reason r) {
      note(what + " " + std::string(record::ValueNames<Reason>::names[static_cast<std::size_t>(r)]));
      return {message::FileError{std::nullopt, kTransfer, r}};
    }

    FakeFiles& f_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<files::Root> roots_;
  std::optional<rt::queue::Sender<file_session::ReadyItem>> ready_;
  std::uint32_t script_chunks_ = 3;
  bool script_fails_ = false;
  bool downloading_ = false;
  std::uint32_t chunks_left_ = 0;
};

}  // namespace quillmere::test
