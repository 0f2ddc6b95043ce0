#pragma once
// A phone for unit tests of the computer's sessions: the client end of a real TLS and WebSocket
// connection (our own client) over a loopback socket or one end of an in-memory pipe, pinned to
// the computer's certificate as phones pin it. It sends control messages, raw texts of any size
// and binary messages, and receives what the computer sends, every wait bounded by the phone's
// time limit.
//
// The phone lives on the strand of the task that connected it: one receive and one send (or
// close) in flight at a time, from tasks on that strand (a send that the computer stops reading
// can run in a task of its own beside recv()). When a time limit passes the phone shuts its
// connection down rather than cancel a read mid-frame: that call reports Timeout, later reads
// Ended.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/ws.hpp"
#include "proto/message.hpp"
#include "base/result.hpp"

namespace quillmere::test {

namespace asio = boost::asio;

using Bytes = std::vector<std::uint8_t>;

// What the computer sent: a control message, decoded, or the bytes of a binary message.
using Incoming = std::variant<message::Message, Bytes>;

// What arrived until the connection ended, and how it ended.
struct Drained {
  std::vector<Incoming> received;
  net::ws::Error end;  // Closed (with the computer's close code), Ended, Timeout, ...
};

class TestPhone {
 public:
  using Clock = net::ws::Clock;

  // TLS and WebSocket handshakes over `transport`, trusting exactly the DER certificate
  // `certificate` (names and dates unchecked), within `limit`. `limit` also bounds each later
  // send, receive and close, and each drain() as a whole.
  static asio::awaitable<Result<TestPhone, net::ws::Error>> connect(net::ws::Transport transport,
                                                                    Bytes certificate, Clock::duration limit);
  // The same with a pinned client context made once (ClientTls::pinned), as a phone keeps it:
  // making one costs OpenSSL far more than a handshake.
  static asio::awaitable<Result<TestPhone, net::ws::Error>> connect(net::ws::Transport transport,
                                                                    net::ws::ClientTls tls, Clock::duration limit);

  // The message, encoded, as a text message.
  asio::awaitable<Status<net::ws::Error>> send(const message::Message& m);
  // Any text as it stands, of any size.
  asio::awaitable<Status<net::ws::Error>> send_text(std::string text);
  asio::awaitable<Status<net::ws::Error>> send_binary(std::span<const std::uint8_t> bytes);
  // A Close frame with `code`, then the wait for the computer's.
  asio::awaitable<Status<net::ws::Error>> close(std::uint16_t code);

  // The next message. A text that does not decode as a message is an error of kind Failed
  // whose text holds the received text.
  asio::awaitable<Result<Incoming, net::ws::Error>> recv();
  // Every message until the connection ends or the time limit passes (then the end is Timeout):
  // for "the computer sent nothing more" and "the computer closed".
  asio::awaitable<Drained> drain();

 private:
  TestPhone(net::ws::Connection connection, Clock::duration limit)
      : connection_(std::move(connection)), limit_(limit) {}

  asio::awaitable<Result<Incoming, net::ws::Error>> recv_until(Clock::time_point deadline);
  template <class T>
  asio::awaitable<Result<T, net::ws::Error>> bounded(Clock::time_point deadline,
                                                     asio::awaitable<Result<T, net::ws::Error>> op);

  net::ws::Connection connection_;
  Clock::duration limit_;
};

}  // namespace quillmere::test
