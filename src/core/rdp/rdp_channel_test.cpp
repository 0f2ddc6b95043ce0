#include "core/rdp/rdp_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::rdp_channel {
namespace {

using Chunks = std::vector<Bytes>;

Chunks drain(rt::queue::Receiver<Bytes>& rx) {
  Chunks got;
  for (auto c = rx.try_recv(); c.ok(); c = rx.try_recv()) got.push_back(std::move(*c));
  return got;
}

// The feed never waits and never loses a chunk while its tunnel runs: a chunk the full queue
// cannot take is kept until flush finds room.
TEST(Feed, KeepsTheChunkAFullQueueCannotTakeUntilThereIsRoom) {
  auto [tx, rx] = rt::queue::bounded<Bytes>(1);
  Feed feed;
  feed.push({9});  // no tunnel: dropped
  EXPECT_FALSE(feed.holds());
  feed.attach(std::move(tx));
  feed.push({1});
  feed.push({2});
  EXPECT_TRUE(feed.holds());
  EXPECT_FALSE(feed.is_ready());
  feed.flush();  // no room yet: still kept
  EXPECT_TRUE(feed.holds());
  EXPECT_EQ(drain(rx), (Chunks{{1}}));
  EXPECT_TRUE(feed.is_ready());
  feed.flush();
  EXPECT_FALSE(feed.holds());
  EXPECT_EQ(drain(rx), (Chunks{{2}}));
}

TEST(Feed, AGoneTunnelOrAClosedFeedDropsTheKeptChunk) {
  for (const bool close : {false, true}) {
    auto [tx, rx] = rt::queue::bounded<Bytes>(1);
    Feed feed;
    feed.attach(std::move(tx));
    feed.push({1});
    feed.push({2});
    if (close) {
      feed.close();
      EXPECT_EQ(drain(rx), (Chunks{{1}})) << "what was queued is still drained";
    } else {
      rx.close();
      EXPECT_TRUE(feed.is_ready());
      feed.flush();
    }
    EXPECT_FALSE(feed.holds()) << close;
  }
}

// The real channel against a TCP peer on loopback that stands for the local remote-desktop host.

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using message::RdpChannelState;
using net::ws::MessageKind;

constexpr Duration kConnectWait{3'000};

std::string state_text(std::optional<std::uint64_t> id, RdpChannelState state) {
  return message::encode(message::RdpState{id, state, std::nullopt});
}

std::string shown(const Result<net::ws::Message, rt::queue::Closed>& got) {
  if (!got.ok()) return "closed queue";
  if (got->kind == MessageKind::Text) return got->data;
  return "binary " + std::to_string(got->data.size());
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return b;
}

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() { new_phone_queue(); }
  // Every attempt and tunnel belongs to `tasks`, and has ended by the end of the test.
  ~ChannelTest() override {
    tasks.close();
    const bool ended = runtime.block_on([&]() -> asio::awaitable<bool> { co_return (co_await tasks.wait_for(5s)).ok(); });
    EXPECT_TRUE(ended) << "a channel task was left running";
  }

  // One tunnel as the session sees it, and the host's end of its connection.
  struct Open {
    rt::queue::Sender<Bytes> chunks;
    tcp::socket host;
  };

  template <class F>
  void run(F body) {
    runtime.block_on(std::move(body));
  }

  // The channel's next report, or none within a few seconds.
  static asio::awaitable<std::optional<Event>> next_event(Channel& channel) {
    auto got = co_await rt::time::timeout(3s, channel.events().recv());
    if (!got.ok() || !got->ok()) co_return std::nullopt;
    co_return std::move(**got);
  }

  // What the session's queue to the phone gets next, as text.
  asio::awaitable<std::string> to_phone_next() {
    auto got = co_await rt::time::timeout(3s, phone_rx->recv());
    if (!got.ok()) co_return "nothing";
    co_return shown(*got);
  }

  // Connects attempt `id` to the host and opens the tunnel over it.
  asio::awaitable<std::optional<Open>> open(Channel& channel, std::uint64_t id) {
    channel.connect(id, host.local_endpoint().port(), kConnectWait);
    tcp::socket accepted = co_await host.async_accept(asio::use_awaitable);
    auto event = co_await next_event(channel);
    auto* connected = event ? std::get_if<Event::Connected>(&event->kind) : nullptr;
    EXPECT_TRUE(connected && connected->id == id);
    if (!connected) co_return std::nullopt;
    auto chunks = channel.open(id, std::move(connected->stream), *phone_tx);
    co_return Open{std::move(chunks), std::move(accepted)};
  }

  // A new queue towards the phone.
  void new_phone_queue() {
    auto [to, from] = rt::queue::bounded<net::ws::Message>(4);
    phone_tx.emplace(std::move(to));
    phone_rx.emplace(std::move(from));
  }

  // Lets go of the test's end of the phone's queue and waits until every tunnel, each holding
  // another, has ended (the queue then closes): none may outlive the test's runtime.
  asio::awaitable<bool> tunnels_gone() {
    phone_tx.reset();
    for (;;) {
      auto got = co_await rt::time::timeout(5s, phone_rx->recv());
      if (!got.ok()) co_return false;
      if (!got->ok()) co_return true;
    }
  }

  rt::runtime::Runtime runtime;
  rt::task::Group tasks;  // the channels' owner, as the server's tracker is
  tcp::acceptor host{runtime.executor(), {asio::ip::address_v4::loopback(), 0}};
  // The session's remote-desktop queue towards the phone.
  std::optional<rt::queue::Sender<net::ws::Message>> phone_tx;
  std::optional<rt::queue::Receiver<net::ws::Message>> phone_rx;
};

// A burst each way arrives whole and in order, the PC's side in frames of at most 32,768
// bytes; the host closing ends the tunnel: the phone is told, the session hears of it at once
// and reaps the traffic.
TEST_F(ChannelTest, CarriesBurstsBothWaysAndEndsWhenTheHostCloses) {
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto channel = make_channel(ex, tasks);
    auto tunnel = co_await open(*channel, 7);
    if (!tunnel) co_return;
    {
      const std::string got = co_await to_phone_next();
      EXPECT_EQ(got, state_text(7, RdpChannelState::Open));
    }
    const Bytes from_pc = pattern(100'000, 1);
    const Bytes from_phone = pattern(100'000, 2);
    // The host writes its burst and reads the phone's, and the phone's burst is fed, all
    // beside the test, which reads what reaches the phone.
    const auto host_strand = rt::task::new_strand(ex);
    auto host_writes = rt::task::spawn(host_strand, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(tunnel->host, asio::buffer(from_pc), asio::use_awaitable);
    });
    auto host_reads = rt::task::spawn(host_strand, [&]() -> asio::awaitable<Bytes> {
      Bytes got(from_phone.size());
      co_await asio::async_read(tunnel->host, asio::buffer(got), asio::use_awaitable);
      co_return got;
    });
    auto feeder = rt::task::spawn(ex, [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < from_phone.size(); at += 10'000) {
        Bytes chunk(from_phone.begin() + at, from_phone.begin() + at + 10'000);
        (void)co_await tunnel->chunks.send(std::move(chunk));
      }
    });
    Bytes got;
    std::size_t largest = 0;
    while (got.size() < from_pc.size()) {
      auto m = co_await rt::time::timeout(3s, phone_rx->recv());
      if (!m.ok() || !m->ok() || (*m)->kind != MessageKind::Binary) break;
      const std::string& data = (*m)->data;
      const auto payload = frame::decode_rdp(frame::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      EXPECT_TRUE(payload.has_value());
      if (!payload) break;
      largest = std::max(largest, payload->size());
      got.insert(got.end(), payload->begin(), payload->end());
    }
    EXPECT_EQ(got, from_pc);
    EXPECT_LE(largest, kReadBytes);
    (void)co_await feeder.join();
    (void)co_await host_writes.join();
    auto host_got = co_await host_reads.join();
    EXPECT_TRUE(host_got.ok() && *host_got == from_phone);
    EXPECT_EQ(channel->reap(), std::nullopt) << "the tunnel still runs";

    tunnel->host.close();
    {
      const std::string closed = co_await to_phone_next();
      EXPECT_EQ(closed, state_text(std::nullopt, RdpChannelState::Closed));
    }
    auto ended = co_await next_event(*channel);
    EXPECT_TRUE(ended && std::holds_alternative<Event::Ended>(ended->kind));
    const auto traffic = channel->reap();
    EXPECT_TRUE(traffic && traffic->to_phone == 100'000 && traffic->to_pc == 100'000);
    EXPECT_TRUE(channel->idle());
    EXPECT_TRUE(std::holds_alternative<CloseOutcome::WasIdle>(channel->close(Stop::Closed).kind));
    EXPECT_TRUE(co_await tunnels_gone());
  });
}

// How close() ends an open tunnel. Closed after "open": the phone's queued bytes still reach
// the host and the phone is told nothing. Unavailable: the phone is told "closed". Before the
// tunnel could announce (the phone's queue full): the result names the request, and "open" is
// never sent. In every case the next tunnel of the channel says "open" only after the last one
// ended, so its "open" is the next thing the phone gets.
TEST_F(ChannelTest, CloseEndsTheTunnelAsTheStopAndTheAnnouncementSay) {
  struct Case {
    const char* name;
    Stop stop;
    bool announced;
    bool phone_told;
  };
  const Case cases[] = {
      {"closed after open", Stop::Closed, true, false},
      {"unavailable after open", Stop::Unavailable, true, true},
      {"closed before open", Stop::Closed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_phone_queue();
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto channel = make_channel(ex, tasks);
      if (!c.announced) {
        for (int i = 0; i < 4; ++i) (void)phone_tx->try_send({MessageKind::Text, "filler"});
      }
      auto tunnel = co_await open(*channel, 1);
      if (!tunnel) co_return;
      if (c.announced) {
        const std::string got = co_await to_phone_next();
        EXPECT_EQ(got, state_text(1, RdpChannelState::Open));
      }
      const Bytes queued = pattern(3 * 1'000, 3);
      for (std::size_t at = 0; at < queued.size(); at += 1'000) {
        (void)tunnel->chunks.try_send(Bytes(queued.begin() + at, queued.begin() + at + 1'000));
      }
      const CloseOutcome outcome = channel->close(c.stop);
      { const auto dropped = std::move(tunnel->chunks); }  // as the session's feed lets go
      EXPECT_TRUE(channel->idle());
      if (c.announced) {
        EXPECT_TRUE(std::holds_alternative<CloseOutcome::WasOpen>(outcome.kind));
      } else {
        const auto* n = std::get_if<CloseOutcome::NotAnnounced>(&outcome.kind);
        EXPECT_TRUE(n && n->id == 1);
      }
      // The host reads to the end of the connection.
      Bytes at_host(64 * 1'024);
      auto [error, n] = co_await asio::async_read(tunnel->host, asio::buffer(at_host), asio::as_tuple(asio::use_awaitable));
      at_host.resize(n);
      EXPECT_EQ(error, asio::error::eof);
      if (c.stop == Stop::Closed && c.announced) {
        EXPECT_EQ(at_host, queued);
      }
      while (!c.announced && phone_rx->try_recv().ok()) {
      }
      if (c.phone_told) {
        const std::string got = co_await to_phone_next();
        EXPECT_EQ(got, state_text(std::nullopt, RdpChannelState::Closed));
      }
      auto next = co_await open(*channel, 2);
      {
        const std::string got = co_await to_phone_next();
        EXPECT_EQ(got, state_text(2, RdpChannelState::Open));
      }
      EXPECT_TRUE(channel->events().try_recv().error() == rt::queue::TryRecvError::Empty) << "nothing of the first";
      (void)channel->close(Stop::Closed);
      if (next) {
        const auto dropped = std::move(next->chunks);
      }
      EXPECT_TRUE(co_await tunnels_gone());
    });
  }
}

// An attempt reports how it went: a refused port fails; without a usable deadline (the timeout
// does not fit the clock) it simply connects.
TEST_F(ChannelTest, AnAttemptConnectsOrFails) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = make_channel(ex, tasks);
    std::uint16_t refusing = 0;
    {
      tcp::acceptor gone(ex, {asio::ip::address_v4::loopback(), 0});
      refusing = gone.local_endpoint().port();
    }
    channel->connect(3, refusing, kConnectWait);
    EXPECT_EQ(channel->connecting(), 3u);
    auto failed = co_await next_event(*channel);
    auto* f = failed ? std::get_if<Event::Failed>(&failed->kind) : nullptr;
    EXPECT_TRUE(f && f->id == 3);
    EXPECT_TRUE(std::holds_alternative<CloseOutcome::WasConnecting>(channel->close(Stop::Closed).kind));

    channel->connect(4, host.local_endpoint().port(), Duration::max());
    auto connected = co_await next_event(*channel);
    auto* ok = connected ? std::get_if<Event::Connected>(&connected->kind) : nullptr;
    EXPECT_TRUE(ok && ok->id == 4 && ok->stream.is_open());
    (void)channel->close(Stop::Closed);
  });
}

// close() while connecting abandons the attempt: it never reports, even though the port
// accepts, and the channel can try again at once.
TEST_F(ChannelTest, CloseWhileConnectingAbandonsTheAttempt) {
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto channel = make_channel(ex, tasks);
    channel->connect(1, host.local_endpoint().port(), kConnectWait);
    const CloseOutcome outcome = channel->close(Stop::Closed);
    const auto* c = std::get_if<CloseOutcome::WasConnecting>(&outcome.kind);
    EXPECT_TRUE(c && c->id == 1);
    EXPECT_TRUE(channel->idle());
    co_await rt::time::sleep_for(100ms);  // room for a wrong report of the first attempt
    channel->connect(2, host.local_endpoint().port(), kConnectWait);
    auto event = co_await next_event(*channel);
    const auto* connected = event ? std::get_if<Event::Connected>(&event->kind) : nullptr;
    EXPECT_TRUE(connected && connected->id == 2);
    (void)channel->close(Stop::Closed);
  });
}

// xrdp listening on a loopback port of its own, started and ended by the test.
class Xrdp {
 public:
  static constexpr const char* kProgram = "/usr/sbin/xrdp";

  // Its configuration: the system's, with the first listening port and the log file replaced,
  // serving connections in its own process (no child per connection outlives it).
  explicit Xrdp(std::uint16_t port) {
    std::ifstream in("/etc/xrdp/xrdp.ini");
    std::ostringstream out;
    bool port_set = false;
    for (std::string line; std::getline(in, line);) {
      if (!port_set && line.starts_with("port=")) {
        line = "port=tcp://127.0.0.1:" + std::to_string(port);
        port_set = true;
      } else if (line.starts_with("fork=")) {
        line = "fork=false";
      } else if (line.starts_with("LogFile=")) {
        line = "LogFile=" + (dir_.path() / "xrdp.log").string();
      }
      out << line << "\n";
    }
    const auto ini = dir_.path() / "xrdp.ini";
    std::ofstream(ini) << out.str();
    std::filesystem::create_directories("/run/xrdp");  // where xrdp keeps its pid file
    std::string program = kProgram, foreground = "-n", config = "-c", ini_path = ini.string();
    char* argv[] = {program.data(), foreground.data(), config.data(), ini_path.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kProgram, &files, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Xrdp() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  test::TempDir dir_{"xrdp"};
  pid_t pid_ = -1;
};

// One exchange with a real remote-desktop host: the client's X.224 connection request goes
// through the tunnel, and xrdp's connection confirm comes back as a tunnel frame.
TEST_F(ChannelTest, ExchangesAConnectionRequestWithXrdp) {
  if (!std::filesystem::exists(Xrdp::kProgram)) GTEST_SKIP() << "xrdp is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "xrdp keeps its sockets in /run/xrdp, which needs root";
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  Xrdp xrdp(port);
  ASSERT_TRUE(xrdp.started());
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto channel = make_channel(ex, tasks);
    // Tries again until xrdp listens.
    std::optional<tcp::socket> stream;
    for (int attempt = 0; attempt < 100 && !stream; ++attempt) {
      channel->connect(1, port, kConnectWait);
      auto event = co_await next_event(*channel);
      if (auto* c = event ? std::get_if<Event::Connected>(&event->kind) : nullptr) {
        stream.emplace(std::move(c->stream));
      } else {
        (void)channel->close(Stop::Closed);
        co_await rt::time::sleep_for(50ms);
      }
    }
    EXPECT_TRUE(stream.has_value()) << "xrdp did not listen";
    if (!stream) co_return;
    auto chunks = channel->open(1, std::move(*stream), *phone_tx);
    {
      const std::string got = co_await to_phone_next();
      EXPECT_EQ(got, state_text(1, RdpChannelState::Open));
    }
    const Bytes request{0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
    (void)chunks.try_send(request);
    auto m = co_await rt::time::timeout(3s, phone_rx->recv());
    const bool binary = m.ok() && m->ok() && (*m)->kind == MessageKind::Binary;
    EXPECT_TRUE(binary);
    if (!binary) co_return;
    const std::string& data = (*m)->data;
    const auto confirm = frame::decode_rdp(frame::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    // A TPKT (version 3) carrying an X.224 connection confirm (code 0xd0).
    EXPECT_TRUE(confirm && confirm->size() >= 6 && (*confirm)[0] == 0x03 && (*confirm)[5] == 0xd0);
    (void)channel->close(Stop::Closed);
    { const auto dropped = std::move(chunks); }
    EXPECT_TRUE(co_await tunnels_gone());
  });
}

}  // namespace
}  // namespace quillmere::rdp_channel
