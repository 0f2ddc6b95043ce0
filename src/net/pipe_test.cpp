/*
 * Exercises the pipe through its asynchronous interface: flow control, the end of the stream,
 * closing and cancellation. Each test makes its ends inside a coroutine run by block_on, and
 * spawns a task where one operation must be pending while another proceeds. Results come back as
 * tuples, so error codes and byte counts are checked directly.
 */
#include "net/pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillmere::net {
namespace {

namespace asio = boost::asio;
using namespace rt;
using namespace std::chrono_literals;
// Errors arrive as values beside the byte count; plain use_awaitable would throw them and end the
// test's coroutine.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The i / 251 term keeps the bytes from repeating every 256, which would hide a shift by a whole
// buffer: byte 0 is 0, but byte 65,536 is 5 (458,752 + 261, modulo 256).
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(Pipe, CarriesBytesBothWaysInOrderWithAFullBufferHoldingTheWriterBack) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = pipe::make(ex);

    // With nobody reading, one write takes no more than the buffer, and the next one waits.
    const auto big = pattern(pipe::kBufferBytes + 100);
    // Of the 65,636 bytes offered, 65,536 fit; n then marks where the remaining 100 start.
    auto [ec, n] = co_await a.async_write_some(asio::buffer(big), kAsTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, pipe::kBufferBytes);
    // The timed-out write must leave nothing behind: the same 100 bytes are sent again below, and
    // a stray copy would break the comparison with want_up.
    auto blocked = co_await time::timeout(30ms, a.async_write_some(asio::buffer(big.data() + n, 100), kAsTuple));
    EXPECT_FALSE(blocked.ok());

    // Each direction, several times the buffer, written and read at the same time.
    const auto up = pattern(300'000);
    const auto down = pattern(200'000);
    auto writer = task::spawn(ex, [&]() -> asio::awaitable<void> {
      auto [e, written] = co_await asio::async_write(a, asio::buffer(big.data() + n, 100), kAsTuple);
      EXPECT_FALSE(e);
      std::tie(e, written) = co_await asio::async_write(a, asio::buffer(up), kAsTuple);
      EXPECT_EQ(written, up.size());
    });
    // Nobody reads from a until b has received everything, so this write fills its buffer and
    // stalls meanwhile. That must not hold up the other direction.
    auto replier = task::spawn(ex, [&]() -> asio::awaitable<void> {
      auto [e, written] = co_await asio::async_write(b, asio::buffer(down), kAsTuple);
      EXPECT_EQ(written, down.size());
    });
    std::vector<std::uint8_t> got_up(big.size() + up.size());
    auto [e1, r1] = co_await asio::async_read(b, asio::buffer(got_up), kAsTuple);
    EXPECT_FALSE(e1);
    EXPECT_EQ(r1, got_up.size());
    std::vector<std::uint8_t> want_up(big);
    want_up.insert(want_up.end(), up.begin(), up.end());
    EXPECT_TRUE(got_up == want_up);
    std::vector<std::uint8_t> got_down(down.size());
    auto [e2, r2] = co_await asio::async_read(a, asio::buffer(got_down), kAsTuple);
    EXPECT_FALSE(e2);
    EXPECT_TRUE(got_down == down);
    // Both tasks use this coroutine's locals by reference, so they have to finish before it
    // returns.
    co_await writer.join();
    co_await replier.join();
  });
}

TEST(Pipe, TheOtherEndReadsTheRestThenTheEndOfTheStream) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint8_t buf[16];

    // Shutting down the sending side: the rest, then the end; the other direction still works.
    auto [a, b] = pipe::make(ex);
    // The explicit length leaves out the literal's terminating zero.
    co_await asio::async_write(a, asio::buffer("abc", 3), kAsTuple);
    a.shutdown_send();
    auto [ec1, n1] = co_await b.async_read_some(asio::buffer(buf), kAsTuple);
    EXPECT_EQ(n1, 3u);
    // The first read returned the 3 buffered bytes without an error, though 16 were asked for;
    // only with the buffer empty does eof appear.
    auto [ec2, n2] = co_await b.async_read_some(asio::buffer(buf), kAsTuple);
    EXPECT_EQ(ec2, asio::error::eof);
    auto [ec3, n3] = co_await a.async_write_some(asio::buffer("x", 1), kAsTuple);
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    auto [ec4, n4] = co_await b.async_write_some(asio::buffer("y", 1), kAsTuple);
    EXPECT_FALSE(ec4);
    auto [ec5, n5] = co_await a.async_read_some(asio::buffer(buf), kAsTuple);
    EXPECT_EQ(n5, 1u);

    // Dropping an end: its waiting peer reads the end, and writes towards it fail.
    auto [c, d] = pipe::make(ex);
    auto reader = task::spawn(ex, [&]() -> asio::awaitable<boost::system::error_code> {
      auto [e, n] = co_await d.async_read_some(asio::buffer(buf), kAsTuple);
      co_return e;
    });
    // Gives the reader time to start waiting, so that the drop has to wake a pending read. The
    // drop happens as `gone` leaves its block; c, moved from, has nothing left to close.
    co_await time::sleep_for(10ms);
    { auto gone = std::move(c); }
    auto read_end = co_await reader.join();
    EXPECT_TRUE(read_end.ok() && *read_end == asio::error::eof);
    auto [ec6, n6] = co_await d.async_write_some(asio::buffer("z", 1), kAsTuple);
    EXPECT_EQ(ec6, asio::error::broken_pipe);
  });
}

TEST(Pipe, ClosingAnEndAbortsItsPendingReadAndATimeoutCancelsOne) {
  runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = pipe::make(ex);
    std::uint8_t buf[16];

    auto timed = co_await time::timeout(10ms, a.async_read_some(asio::buffer(buf), kAsTuple));
    EXPECT_FALSE(timed.ok());
    // The cancelled read took nothing: the next one gets the byte.
    co_await asio::async_write(b, asio::buffer("q", 1), kAsTuple);
    // Had the cancelled read still been waiting, it could have taken this byte and left the new
    // read without one.
    auto [ec1, n1] = co_await a.async_read_some(asio::buffer(buf), kAsTuple);
    EXPECT_EQ(n1, 1u);

    auto reader = task::spawn(ex, [&]() -> asio::awaitable<boost::system::error_code> {
      auto [e, n] = co_await a.async_read_some(asio::buffer(buf), kAsTuple);
      co_return e;
    });
    co_await time::sleep_for(10ms);
    // The pending read ends with operation_aborted, not eof, because read tests the closed flag
    // first. Closing also marks this end as gone for b, whose write below fails though the buffer
    // has room.
    a.close();
    auto r = co_await reader.join();
    EXPECT_TRUE(r.ok() && *r == asio::error::operation_aborted);
    EXPECT_FALSE(a.is_open());
    auto [ec2, n2] = co_await b.async_write_some(asio::buffer("w", 1), kAsTuple);
    EXPECT_EQ(ec2, asio::error::broken_pipe);
  });
}

}  // namespace
}  // namespace quillmere::net
