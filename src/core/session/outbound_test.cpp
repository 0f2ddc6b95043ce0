#include "core/session/outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/pipe.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::outbound {
namespace {

using namespace rt;
using namespace std::chrono_literals;
using net::ws::MessageKind;
using ErrorKind = net::ws::Error::Kind;
using tcp = asio::ip::tcp;

constexpr std::size_t kMessageBytes = 65'536;

struct Phone {
  std::vector<std::string> got;
  std::optional<ErrorKind> end;
};

net::ws::Message binary(const std::string& s) { return {MessageKind::Binary, s}; }
// A message as the phone saw it, kind included.
std::string shown(const net::ws::Message& m) { return (m.kind == MessageKind::Text ? "text " : "binary ") + m.data; }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string pong(std::uint64_t id) { return message::encode(message::Pong{id}); }


// A session's side of a plain WebSocket on a pipe, handed to `body` on the runtime; the phone's
// side reads every message until the connection ends.
using Body = std::function<asio::awaitable<void>(net::ws::Connection&, asio::any_io_executor)>;

Phone session(const Body& body) {
  runtime::Runtime rt;
  Phone phone;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [pc_end, phone_end] = net::pipe::make(ex);
    auto reader = task::spawn(ex, [&, end = std::move(phone_end)]() mutable -> asio::awaitable<void> {
      // Named first: g++ 12 frees a braced temporary argument of a coroutine twice.
      net::ws::ClientOptions options{"localhost", 8080, "/", kMessageBytes, rt::time::Clock::now() + 10s};
      auto c = co_await net::ws::connect_plain(std::move(end), std::move(options));
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      for (;;) {
        auto m = co_await c->read();
        if (!m.ok()) {
          phone.end = m.error().kind;
          co_return;
        }
        phone.got.push_back(shown(*m));
      }
    });
    const net::ws::ServerOptions options{kMessageBytes, rt::time::Clock::now() + 10s};
    auto c = co_await net::ws::accept_plain(std::move(pc_end), options);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    co_await body(*c, ex);
    EXPECT_TRUE((co_await rt::time::timeout(10s, reader.join())).ok());
  });
  return phone;
}

// The write loop on the connection's strand.
auto spawn_loop(net::ws::Connection& ws, Sources in, const asio::any_io_executor& ex) {
  return task::spawn(task::strand_of(ex), [&ws, in = std::move(in)]() mutable -> asio::awaitable<void> {
    co_await write_loop(ws, std::move(in));
  });
}

TEST(WriteLoop, ServesControlThenRemoteDesktopThenFrameThenFile) {
  const Phone phone = session([](net::ws::Connection& ws, asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [made_out, in] = Out::make();
    std::optional<Out> out(std::move(made_out));
    // Queued in the reverse of their priority, before the loop runs.
    EXPECT_TRUE(out->file().try_send(binary("file")).ok());
    EXPECT_TRUE(out->frame(bytes("frame 1")));
    EXPECT_TRUE(out->rdp().try_send(binary("rdp")).ok());
    send(out->control(), message::Pong{1});
    send(out->control(), message::Pong{2});
    auto loop = spawn_loop(ws, std::move(in), ex);

    // The file chunk has left its queue: the loop writes it, then waits. A frame put now is
    // written with no other source ready.
    { auto place = co_await out->file().reserve(); }
    auto [delivered, written] = oneshot::channel<Unit>();
    EXPECT_TRUE(out->video(bytes("frame 2"), std::move(delivered)));
    auto fired = co_await rt::time::timeout(10s, written.recv());
    EXPECT_TRUE(fired.ok() && fired->ok());

    out.reset();
    EXPECT_TRUE((co_await rt::time::timeout(10s, loop.join())).ok());
  });
  const std::vector<std::string> expected{"text " + pong(1), "text " + pong(2), "binary rdp",
                                          "binary frame 1", "binary file", "binary frame 2"};
  EXPECT_EQ(phone.got, expected);
  EXPECT_EQ(phone.end, ErrorKind::Closed);
}

TEST(WriteLoop, WritesOnlyTheNewestFrame) {
  const Phone phone = session([](net::ws::Connection& ws, asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [made_out, in] = Out::make();
    std::optional<Out> out(std::move(made_out));
    FrameSlot slot = in.frames;
    auto [a_tx, a] = oneshot::channel<Unit>();
    auto [b_tx, b] = oneshot::channel<Unit>();
    auto [d_tx, d] = oneshot::channel<Unit>();
    out->video(bytes("A"), std::move(a_tx));
    out->video(bytes("B"), std::move(b_tx));  // replaces A
    out->drop_frame();                        // discards B, counts nothing
    out->frame(bytes("C"));
    out->video(bytes("D"), std::move(d_tx));  // replaces C
    EXPECT_EQ(a.try_recv().error(), oneshot::TryRecvError::Closed);
    EXPECT_EQ(b.try_recv().error(), oneshot::TryRecvError::Closed);
    EXPECT_EQ(slot.take_dropped(), 2u);

    auto loop = spawn_loop(ws, std::move(in), ex);
    auto fired = co_await rt::time::timeout(10s, d.recv());
    EXPECT_TRUE(fired.ok() && fired->ok());
    out.reset();
    EXPECT_TRUE((co_await rt::time::timeout(10s, loop.join())).ok());
  });
  EXPECT_EQ(phone.got, std::vector<std::string>{"binary D"});
  EXPECT_EQ(phone.end, ErrorKind::Closed);
}

// A full control queue refuses without waiting: reply says so, send drops the message. When the
// session drops Out, every queued control message is still written, then the loop closes the
// WebSocket without writing the bulk sources.
TEST(WriteLoop, FullControlQueueAndTeardown) {
  const Phone phone = session([](net::ws::Connection& ws, asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [made_out, in] = Out::make();
    std::optional<Out> out(std::move(made_out));
    for (std::uint64_t id = 0; id < kControlQueueMessages; ++id) {
      EXPECT_TRUE(reply(out->control(), message::Pong{id}).ok());
    }
    EXPECT_EQ(reply(out->control(), message::Pong{900}).error(), queue::TrySendError::Full);
    send(out->control(), message::Pong{901});
    EXPECT_TRUE(reply_some(out->control(), std::nullopt).ok());
    EXPECT_EQ(reply_some(out->control(), message::Pong{902}).error(), queue::TrySendError::Full);

    EXPECT_TRUE(out->rdp().try_send(binary("rdp")).ok());
    EXPECT_TRUE(out->file().try_send(binary("file")).ok());
    out->frame(bytes("frame"));
    const Sender tunnel = out->rdp();  // a tunnel's clone keeps its queue open, not the session
    out.reset();

    auto loop = spawn_loop(ws, std::move(in), ex);
    EXPECT_TRUE((co_await rt::time::timeout(10s, loop.join())).ok());
    EXPECT_EQ(tunnel.try_send(binary("late")).error(), queue::TrySendError::Closed);
  });
  std::vector<std::string> expected;
  for (std::uint64_t id = 0; id < kControlQueueMessages; ++id) expected.push_back("text " + pong(id));
  EXPECT_EQ(phone.got, expected);
  EXPECT_EQ(phone.end, ErrorKind::Closed);
}

// A failed write ends the loop without a Close frame; the frame's signal closes unfired and
// every later push fails.
TEST(WriteLoop, FailedWriteEndsTheLoop) {
  const Phone phone = session([](net::ws::Connection& ws, asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [out, in] = Out::make();
    auto loop = spawn_loop(ws, std::move(in), ex);
    ws.shutdown();
    auto [delivered, written] = oneshot::channel<Unit>();
    out.video(bytes("frame"), std::move(delivered));
    auto fired = co_await rt::time::timeout(10s, written.recv());
    EXPECT_TRUE(fired.ok() && !fired->ok());
    EXPECT_TRUE((co_await rt::time::timeout(10s, loop.join())).ok());
    EXPECT_EQ(reply(out.control(), message::Pong{1}).error(), queue::TrySendError::Closed);
  });
  EXPECT_TRUE(phone.got.empty());
  EXPECT_EQ(phone.end, ErrorKind::Ended);
}

// Over TCP, file chunks go out with partial segments held back (TCP_CORK) while more are being
// written, and what is held leaves once the loop has nothing more to write: when the phone has
// the last chunk whole, the computer's socket is no longer corked (a cork left on keeps the
// tail of a burst back until the kernel's 200 ms timer, and a Close frame behind it).
TEST(WriteLoop, FileChunksAreHeldOnlyUntilTheLoopRunsOutOfThem) {
  constexpr int kChunks = 3;
  const std::string chunk(60'000, 'c');  // not a whole number of loopback segments
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone_socket(ex);
    co_await phone_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket pc_socket = co_await acceptor.async_accept(asio::use_awaitable);
    const int pc_fd = pc_socket.native_handle();
    const auto corked = [pc_fd] {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(::getsockopt(pc_fd, IPPROTO_TCP, TCP_CORK, &value, &size), 0);
      return value != 0;
    };
    // The phone reads the chunks, then tells whether the computer's socket is still corked.
    auto phone = task::spawn(ex, [&, end = std::move(phone_socket)]() mutable -> asio::awaitable<bool> {
      net::ws::ClientOptions options{"localhost", 8080, "/", kMessageBytes, rt::time::Clock::now() + 10s};
      auto c = co_await net::ws::connect_plain(std::move(end), std::move(options));
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return true;
      for (int i = 0; i < kChunks; ++i) {
        auto m = co_await c->read();
        EXPECT_TRUE(m.ok() && shown(*m) == "binary " + chunk);
        if (!m.ok()) co_return true;
      }
      co_return corked();
    });
    const net::ws::ServerOptions options{kMessageBytes, rt::time::Clock::now() + 10s};
    auto ws = co_await net::ws::accept_plain(std::move(pc_socket), options);
    EXPECT_TRUE(ws.ok());
    if (!ws.ok()) co_return;
    auto [made_out, in] = Out::make();
    std::optional<Out> out(std::move(made_out));
    auto loop = spawn_loop(*ws, std::move(in), ex);
    for (int i = 0; i < kChunks; ++i) EXPECT_TRUE((co_await out->file().send(binary(chunk))).ok());
    auto still_corked = co_await rt::time::timeout(10s, phone.join());
    EXPECT_TRUE(still_corked.ok() && still_corked->ok() && !**still_corked);
    out.reset();
    EXPECT_TRUE((co_await rt::time::timeout(10s, loop.join())).ok());
  });
}

TEST(WriteDiag, LogsAWindowWithLostFramesOrASlowWrite) {
  using std::chrono::milliseconds;
  struct Step {
    milliseconds at;     // since the first window began
    std::uint64_t bytes;
    milliseconds write;  // the frame's write time
    int replaced;        // frames replaced in the slot before this write
    const char* line;    // the line logged, if any
  } steps[] = {
      {1'000ms, 2048, 150ms, 0, nullptr},  // slow, but the window is young
      {10'000ms, 1024, 20ms, 0,            // the first frame 10 s on closes it
       "그림 쓰기 10초: 소켓에 쓴 그림 2장 3KB, 쓰는 데 평균 85ms·가장 길게 150ms, "
       "쓰기 전에 새 그림으로 바뀐 것 0장"},
      {15'000ms, 1024, 20ms, 0, nullptr},
      {20'000ms, 1024, 20ms, 0, nullptr},  // 10 s of fast writes, nothing lost: nothing logged
      {29'999ms, 1000, 20ms, 2, nullptr},  // 9.999 s: not yet; the replaced frames stay counted
      {30'000ms, 1000, 30ms, 1,
       "그림 쓰기 10초: 소켓에 쓴 그림 2장 1KB, 쓰는 데 평균 25ms·가장 길게 30ms, "
       "쓰기 전에 새 그림으로 바뀐 것 3장"},
  };
  const Clock::time_point t0{};
  FrameSlot slot;
  WriteDiag diag(t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    for (int i = 0; i <= s.replaced; ++i) slot.put(Still{});
    (void)slot.take();
    const auto line = diag.wrote(s.bytes, s.write, slot, t0 + s.at);
    EXPECT_EQ(line, s.line ? std::optional<std::string>(s.line) : std::nullopt);
  }
  EXPECT_EQ(slot.take_dropped(), 0u);  // taken by the last window
}

}  // namespace
}  // namespace quillmere::outbound
