#pragma once
// WebSocket connections, over TLS or plain, on any byte stream the core uses (a TCP socket or
// one end of an in-memory pipe): the server side with one certificate and no client
// certificates, the client side with host-name verification against trusted roots, or with one
// pinned certificate. Both sides prefer X25519 for the key exchange.
//
// A Connection allows one read and one write (or close) in flight at a time, both from
// coroutines on the strand it was made on (a reader task and a write loop, for instance; debug
// builds check it), and must outlive them. A pending read is never cancelled in the middle of a
// frame: shutdown() ends it. Pings are answered inside read(); pings and pongs never reach the caller. Messages go
// out as single frames. The handshakes are bounded by the deadline in their options; call them
// from a task (tasks run on strands).
//
// A message larger than the limit is refused by the length its frame headers declare, before its
// payload is read (a 64-bit length with the top bit set is refused too), and reported as TooLarge
// without closing anything, so the caller can still write (an error message, say) and close;
// nothing more is read after it, so that close does not wait for the refused payload.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/pipe.hpp"
#include "base/result.hpp"

namespace quillmere::net::ws {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// The byte stream under a connection.
using Transport = std::variant<asio::ip::tcp::socket, pipe::End>;

struct Error {
  enum class Kind {
    Closed,    // the peer sent a Close frame
    Ended,     // the stream ended without a Close frame
    TooLarge,  // a message or frame over the largest size; the connection reads no further
    Timeout,   // the handshake deadline passed
    BadHost,   // the host name is neither a DNS name nor an IP address
    Failed,    // any other failure of the stream, TLS or WebSocket (see text)
  };
  Kind kind;
  std::optional<std::uint16_t> close_code;  // Closed: the frame's code, if it carried one
  std::string text;
};

enum class MessageKind { Text, Binary };

struct Message {
  MessageKind kind;
  std::string data;
};

// This computer's TLS identity for the server side; built once, shared by all connections.
class ServerTls {
 public:
  // A DER certificate and its private key as DER PKCS#8. TLS 1.2 and 1.3 only.
  static Result<ServerTls, std::string> from_der(std::span<const std::uint8_t> certificate,
                                                 std::span<const std::uint8_t> pkcs8_key);
  struct Context;
  std::shared_ptr<Context> context;  // opaque, for accept()
};

// The roots a client trusts; built once, shared by all connections.
class ClientTls {
 public:
  // The system's root certificates (the default verify paths).
  static Result<ClientTls, std::string> system_roots();
  // Only these DER certificates.
  static Result<ClientTls, std::string> with_roots(std::span<const std::vector<std::uint8_t>> roots);
  // Exactly this DER certificate, byte for byte, whatever names and dates it carries (as phones
  // pin the computer's certificate, whose one name "Quillmere PC" is no host name); the host of
  // connect() then only names the server (TLS server name, Host header).
  static Result<ClientTls, std::string> pinned(std::span<const std::uint8_t> certificate);
  struct Context;
  std::shared_ptr<Context> context;  // opaque, for connect()
};

struct ServerOptions {
  std::size_t max_message_bytes;  // largest message (and so frame) accepted
  Clock::time_point deadline;     // for the TLS and WebSocket handshakes together
};

struct ClientOptions {
  std::string host;    // TLS server name, name or address the certificate must carry, Host header
  std::uint16_t port;  // for the Host header, which leaves out the scheme's default port
  std::string target;             // the request target, "/..."
  std::size_t max_message_bytes;  // largest message (and so frame) accepted
  Clock::time_point deadline;     // for the TLS and WebSocket handshakes together
};

class Connection {
 public:
  class Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the stream without a Close frame

  // The next text or binary message.
  asio::awaitable<Result<Message, Error>> read();
  asio::awaitable<Status<Error>> write_text(std::string_view text);
  asio::awaitable<Status<Error>> write_binary(std::span<const std::uint8_t> bytes);
  // Sends a Close frame with `code` and waits for the peer's (reading what comes before it);
  // a peer that never answers keeps it waiting, so bound it with a time limit.
  asio::awaitable<Status<Error>> close(std::uint16_t code, std::string_view reason = {});
  // While held, a TCP transport sends only full segments (TCP_CORK), so that the TLS records of
  // messages written one after another leave in a few large segments, each waking the peer once,
  // rather than one segment per record; release() sends what is held at once. Hold before a burst
  // of writes and release before waiting for more (a held partial segment would otherwise wait
  // for up to 200 ms). Call on the connection's strand; no effect on an in-memory pipe.
  void hold();
  void release();
  // Shuts the transport both ways, cancelling nothing mid-frame: a pending read() (and every
  // later one) ends as Ended, a write in flight ends with a failure instead of waiting for the
  // peer. Returns at once; call it on the connection's strand. Then drop the connection.
  void shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// TLS server handshake, then WebSocket server handshake.
asio::awaitable<Result<Connection, Error>> accept(Transport transport, ServerTls tls,
                                                  ServerOptions options);
// WebSocket server handshake without TLS.
asio::awaitable<Result<Connection, Error>> accept_plain(Transport transport, ServerOptions options);

// TLS client handshake (server name and certificate checked against `options.host`), then
// WebSocket client handshake.
asio::awaitable<Result<Connection, Error>> connect(Transport transport, ClientTls tls,
                                                   ClientOptions options);
// WebSocket client handshake without TLS.
asio::awaitable<Result<Connection, Error>> connect_plain(Transport transport, ClientOptions options);

}  // namespace quillmere::net::ws
