// The only translation unit with Beast in it: WebSocket over TLS or plain, on a type-erased byte
// stream, so that each Beast stream type is compiled once whatever the transport.

#include "net/ws.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cassert>
#include <cctype>
#include <cstring>
#include <functional>
#include <utility>

namespace quillmere::net::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

struct ServerTls::Context {
  ssl::context ssl{ssl::context::tls_server};
};

struct ClientTls::Context {
  ssl::context ssl{ssl::context::tls_client};
  Bytes pinned;  // pinned(): the one certificate accepted; its names are not checked
};

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxHostNameChars = 253;  // a DNS name
constexpr std::size_t kMaxLabelChars = 63;       // one label of a DNS name
constexpr std::uint16_t kDefaultTlsPort = 443;   // wss, left out of the Host header
constexpr std::uint16_t kDefaultPlainPort = 80;  // ws, likewise
constexpr std::size_t kOpenSslErrorChars = 256;  // room for the text of one OpenSSL error
// Key exchange, most preferred first: X25519 is several times faster than the P-384 that this
// machine's OpenSSL configuration puts first.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";
// TLS 1.2 suites: forward-secret AEAD only, set here so that the machine's OpenSSL configuration
// cannot add CBC suites. Our certificates are ECDSA; the client also takes the RSA forms, which
// a relay's public certificate may need. (TLS 1.3 suites are AEAD by definition.)
constexpr const char* kServerTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kClientTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
// The Server field of our HTTP answers: Beast's default names its version.
constexpr const char* kServerField = "Quillmere";
// What Beast fills before it hands frame bytes to the stream: large enough that a masked
// client message goes out in full TLS records, not in one record per 4 KiB (Beast's default).
constexpr std::size_t kWriteBufferBytes = 131'072;

// A completion handler of any type for the transport's operations, so that they are compiled
// once. Unlike asio::any_completion_handler alone, it keeps the handler's executor as an
// any_io_executor, which the pipe's completions are posted through. Every read and write of a
// connection continues the work of the strand that started it (the first TLS record of a
// handshake flight as much as the next): the socket queues a completion it has at once on the
// calling thread, instead of waking the other worker to run it, which would hand the connection
// back and forth between the two workers several times per message.
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  IoHandler(Handler&& handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)), handler_(std::forward<Handler>(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }
  void operator()(error_code ec, std::size_t n) { std::move(handler_)(ec, n); }
  friend bool asio_handler_is_continuation(IoHandler*) { return true; }

 private:
  executor_type executor_;
  asio::any_completion_handler<void(error_code, std::size_t)> handler_;
};

// A Transport as one stream type for Beast and Asio's TLS stream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  explicit AnyStream(Transport t) : t_(std::move(t)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, t_);
  }
  AnyStream& lowest_layer() { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { read_some(b, IoHandler(std::move(handler), get_executor())); },
        token, pipe::detail::first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { write_some(b, IoHandler(std::move(handler), get_executor())); },
        token, pipe::detail::first_buffer<asio::const_buffer>(buffers));
  }

  void read_some(asio::mutable_buffer b, IoHandler handler) {
    std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, t_);
  }

  void write_some(asio::const_buffer b, IoHandler handler) {
    std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, t_);
  }

  // Sends only full segments while on; turning it off sends what is held (TCP_CORK).
  void cork(bool on) {
    if (auto* socket = std::get_if<asio::ip::tcp::socket>(&t_)) {
      const int value = on ? 1 : 0;
      (void)::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }
  }

  void shutdown_send() {
    std::visit(
        [](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, pipe::End>) {
            s.shutdown_send();
          } else {
            error_code ignored;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          }
        },
        t_);
  }

  // Both directions: pending and later reads see the end of the stream, writes fail.
  void shutdown_both() {
    std::visit(
        [](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, pipe::End>) {
            s.shutdown_receive();
            s.shutdown_send();
          } else {
            error_code ignored;
            s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          }
        },
        t_);
  }

  void close() {
    std::visit(
        [](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, pipe::End>) {
            s.close();
          } else {
            error_code ignored;
            s.close(ignored);
          }
        },
        t_);
  }

 private:
  Transport t_;
};

// Beast's way to drop a stream at once (found by argument-dependent lookup).
void beast_close_socket(AnyStream& stream) { stream.close(); }

// Watches, beneath Beast, the headers of the frames the peer sends. A data frame whose header
// declares more than the largest message (alone or with the earlier frames of its message), or
// a 64-bit length with its top bit set (RFC 6455 forbids it), is refused at its header, before
// any of its payload is read: Beast is handed an empty frame in its place that ends the message,
// so that its read completes with the stream still open for writing, and nothing after it (its
// later reads see the end of the stream, so a close after a refusal does not wait for the
// refused payload). Incomplete headers are held back until they are whole. During the WebSocket
// handshake the bytes of its HTTP message pass unwatched, up to the blank line that ends its
// header; what follows is frames (a peer may send its first frame at once, in the same read),
// held back until the handshake is done so that the watch starts at the first frame's header.
// Should the HTTP message go on past its header (a body), what follows passes unwatched too.
template <class Next>
class HeaderGuard {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = Next;

  template <class... Args>
  HeaderGuard(std::size_t max_message_bytes, bool masked, Args&&... args)
      : next_(std::forward<Args>(args)...), max_message_bytes_(max_message_bytes), masked_(masked) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  // From now on (the WebSocket handshake done), the bytes read are frames.
  void watch_frames() {
    watching_ = true;
    scan();
  }

  // The index among the data messages the peer sent of the one refused, once one was.
  std::optional<std::uint64_t> refused_message() const { return refused_message_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp{this, pipe::detail::first_buffer<asio::mutable_buffer>(buffers)}, token, next_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kChunkBytes = 16'384;
  static constexpr std::string_view kHeaderEnd = "\r\n\r\n";  // the blank line after an HTTP header

  struct ReadOp {
    HeaderGuard* g;
    asio::mutable_buffer into;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        // Never complete inside the initiating call.
        started = true;
        // Asked for more past the HTTP header before the handshake is done: it has a body.
        if (!g->watching_ && g->header_end_ == kHeaderEnd.size() && g->cleared_ == 0) {
          g->http_body_ = true;
          g->scan();
        }
        if (g->cleared_ > 0 || g->refused_message_) return asio::post(g->next_.get_executor(), std::move(self));
        return g->read_more(std::move(self));
      }
      if (n > 0) {
        g->pending_.insert(g->pending_.end(), g->chunk_.begin(), g->chunk_.begin() + static_cast<std::ptrdiff_t>(n));
        g->scan();
      }
      if (g->cleared_ > 0) {
        const std::size_t k = std::min(g->cleared_, into.size());
        std::memcpy(into.data(), g->pending_.data(), k);
        g->pending_.erase(g->pending_.begin(), g->pending_.begin() + static_cast<std::ptrdiff_t>(k));
        g->cleared_ -= k;
        return self.complete(error_code{}, k);
      }
      if (g->refused_message_) return self.complete(asio::error::eof, 0);
      if (ec) return self.complete(ec, 0);
      g->read_more(std::move(self));
    }
  };

  template <class Self>
  void read_more(Self&& self) {
    next_.async_read_some(asio::buffer(chunk_), std::forward<Self>(self));
  }

  // Clears the pending bytes that follow the cleared ones, header by header.
  void scan() {
    if (!watching_) {
      if (http_body_) cleared_ = pending_.size();
      while (header_end_ < kHeaderEnd.size() && cleared_ < pending_.size()) {
        const char c = static_cast<char>(pending_[cleared_++]);
        header_end_ = c == kHeaderEnd[header_end_] ? header_end_ + 1 : c == kHeaderEnd[0] ? 1 : 0;
      }
      return;
    }
    while (!refused_message_ && cleared_ < pending_.size()) {
      const std::size_t avail = pending_.size() - cleared_;
      if (payload_left_ > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, avail));
        cleared_ += k;
        payload_left_ -= k;
        continue;
      }
      const std::uint8_t* h = pending_.data() + cleared_;
      if (avail < 2) return;
      const std::uint8_t len7 = h[1] & 0x7f;
      const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t header = 2 + extra + ((h[1] & 0x80) ? 4 : 0);
      if (avail < header) return;
      std::uint64_t len = len7;
      if (extra > 0) {
        len = 0;
        for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | h[2 + i];
      }
      const std::uint8_t opcode = h[0] & 0x0f;
      const bool fin = (h[0] & 0x80) != 0;
      if ((opcode & 0x08) == 0) {  // a data frame: the first of a message, or a continuation
        if (opcode != 0) message_bytes_ = 0;
        const bool too_large = (len >> 63) != 0 || len > max_message_bytes_ - std::min<std::uint64_t>(message_bytes_, max_message_bytes_);
        if (too_large) return refuse(opcode);
        message_bytes_ += len;
        if (fin) ++messages_;
      }
      cleared_ += header;
      payload_left_ = len;
    }
  }

  // Puts an empty final frame in place of the refused header and drops everything after it.
  void refuse(std::uint8_t opcode) {
    pending_.resize(cleared_);
    pending_.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    pending_.push_back(masked_ ? 0x80 : 0x00);
    if (masked_) pending_.insert(pending_.end(), 4, 0);  // a zero key: the empty payload is unchanged
    cleared_ = pending_.size();
    refused_message_ = messages_;
  }

  Next next_;
  const std::size_t max_message_bytes_;
  const bool masked_;  // frames from the peer carry a mask (the peer is a client)
  bool watching_ = false;
  std::size_t header_end_ = 0;  // bytes of kHeaderEnd just seen; its size once the header ended
  bool http_body_ = false;      // the handshake's HTTP message went on past its header
  std::array<std::uint8_t, kChunkBytes> chunk_{};
  std::vector<std::uint8_t> pending_;  // read from the next layer, not yet handed to Beast
  std::size_t cleared_ = 0;            // leading bytes of pending_ that may be handed on
  std::uint64_t payload_left_ = 0;     // of the frame being cleared
  std::uint64_t message_bytes_ = 0;    // declared so far in the current message
  std::uint64_t messages_ = 0;         // data messages whose final frame was cleared
  std::optional<std::uint64_t> refused_message_;
};

// Beast's end of a connection that failed or closed (found by argument-dependent lookup): no
// more writes. Over TLS there is no TLS shutdown: it would read on and report what the peer
// still sends ("application data after close notify") instead of the failure itself.
template <class Next, class Handler>
void async_teardown(beast::role_type, HeaderGuard<Next>& guard, Handler&& handler) {
  beast::get_lowest_layer(guard).shutdown_send();
  asio::post(guard.get_executor(), asio::append(std::forward<Handler>(handler), error_code{}));
}

using TlsWs = websocket::stream<HeaderGuard<ssl::stream<AnyStream>>, false>;
using PlainWs = websocket::stream<HeaderGuard<AnyStream>, false>;

Error failure(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::optional<std::uint16_t> code;
    if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
    return Error{Error::Kind::Closed, code, std::string(reason.reason.data(), reason.reason.size())};
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Error{Error::Kind::Ended, std::nullopt, ec.message()};
  }
  return Error{Error::Kind::Failed, std::nullopt, ec.message()};
}

Error failed(std::string text) { return Error{Error::Kind::Failed, std::nullopt, std::move(text)}; }

// The oldest OpenSSL error of this thread, for a failed set-up step.
std::string openssl_error(std::string_view step) {
  std::string text(step);
  if (unsigned long e = ERR_get_error()) {
    char buf[kOpenSslErrorChars];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Labels of 1 to 63 letters, digits, '-' and '_', not starting or ending with '-'.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameChars) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelChars || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

class Connection::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<Message, Error>> read() = 0;
  virtual asio::awaitable<Status<Error>> write(MessageKind kind, asio::const_buffer bytes) = 0;
  virtual asio::awaitable<Status<Error>> close(std::uint16_t code, std::string_view reason) = 0;
  // Shuts the byte stream both ways: a pending read ends as Ended, a pending write fails.
  virtual void shutdown() = 0;
  // Drops the byte stream at once, ending every pending operation.
  virtual void close_transport() = 0;
  // Holds partial segments back (on) or sends them (off); only a change reaches the transport.
  virtual void cork(bool on) = 0;

  // The strand the connection was made on; its reads and writes must come from it.
  asio::any_io_executor strand;

 protected:
  // Debug builds check that the calling coroutine runs on the connection's strand.
  void check_strand(const asio::any_io_executor& ex) const {
    using Strand = asio::strand<asio::any_io_executor>;
    [[maybe_unused]] const Strand* s = ex.target<Strand>();
    assert(s && s->running_in_this_thread() && ex == strand && "a connection is used from its own strand");
  }
};

namespace {

template <class Ws>
class BeastConnection final : public Connection::Impl {
 public:
  // `server`: this end accepted the connection, so the peer's frames are masked.
  template <class... Args>
  BeastConnection(std::size_t max_message_bytes, bool server, Args&&... args)
      : ws_(max_message_bytes, server, std::forward<Args>(args)...) {
    ws_.read_message_max(0);  // the header guard applies the limit, without Beast's own close
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    if (server) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& response) { response.set(http::field::server, kServerField); }));
    }
  }

  Ws& ws() { return ws_; }
  void shutdown() override {
    shut_down_ = true;
    beast::get_lowest_layer(ws_).shutdown_both();
  }
  void close_transport() override { beast::get_lowest_layer(ws_).close(); }
  void cork(bool on) override {
    if (on == corked_) return;
    corked_ = on;
    beast::get_lowest_layer(ws_).cork(on);
  }

  asio::awaitable<Result<Message, Error>> read() override {
    check_strand(co_await asio::this_coro::executor);
    if (read_error_) co_return Err(*read_error_);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
    // After shutdown() a read ends as Ended, whichever of the read or a failing write Beast saw
    // first.
    if (ec && shut_down_) co_return Err(stop_reading(Error{Error::Kind::Ended, std::nullopt, "shut down"}));
    if (ec) co_return Err(stop_reading(failure(ec, ws_.reason())));
    if (ws_.next_layer().refused_message() == messages_read_++) {
      co_return Err(stop_reading(Error{Error::Kind::TooLarge, std::nullopt, "message too large"}));
    }
    co_return Message{ws_.got_text() ? MessageKind::Text : MessageKind::Binary,
                      beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Status<Error>> write(MessageKind kind, asio::const_buffer bytes) override {
    check_strand(co_await asio::this_coro::executor);
    ws_.binary(kind == MessageKind::Binary);
    auto [ec, n] = co_await ws_.async_write(bytes, kAsTuple);
    if (ec) co_return Err(failure(ec, ws_.reason()));
    co_return Unit{};
  }

  asio::awaitable<Status<Error>> close(std::uint16_t code, std::string_view reason) override {
    check_strand(co_await asio::this_coro::executor);
    websocket::close_reason frame(code);
    reason = reason.substr(0, frame.reason.max_size());
    frame.reason.assign(reason.data(), reason.size());
    auto [ec] = co_await ws_.async_close(frame, kAsTuple);
    // After a refusal nothing more is read: the Close frame went out, which is all there is.
    if (ec == asio::error::eof && ws_.next_layer().refused_message()) co_return Unit{};
    if (ec) co_return Err(failure(ec, ws_.reason()));
    co_return Unit{};
  }

 private:
  Error stop_reading(Error e) {
    read_error_ = e;
    return e;
  }

  Ws ws_;
  std::uint64_t messages_read_ = 0;  // data messages handed to the caller or refused
  bool shut_down_ = false;
  bool corked_ = false;
  std::optional<Error> read_error_;  // once set, reading is over
};

// Runs `handshake` until it ends or `deadline` passes; then the transport is closed, which ends
// the handshake's pending operation. Call on a strand. The watchdog is a plain timer wait on the
// same strand, not a task of its own: the handshake goes on as soon as it is done, without
// waiting for the cancelled wait to come back.
asio::awaitable<Result<Connection, Error>> handshake_within(std::unique_ptr<Connection::Impl> impl,
                                                            Clock::time_point deadline,
                                                            asio::awaitable<error_code> handshake) {
  auto ex = co_await asio::this_coro::executor;
  impl->strand = ex;
  struct Watch {
    Connection::Impl* handshaking;  // null once the handshake has ended
    bool expired = false;
  };
  const auto watch = std::make_shared<Watch>(Watch{impl.get()});
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([watch](error_code ec) {
    if (ec || !watch->handshaking) return;
    watch->expired = true;
    watch->handshaking->close_transport();
  });
  error_code result;
  try {
    result = co_await std::move(handshake);
  } catch (...) {  // an abort of the task: the connection goes, the watchdog must not touch it
    watch->handshaking = nullptr;
    throw;
  }
  watch->handshaking = nullptr;
  if (watch->expired) co_return Err(Error{Error::Kind::Timeout, std::nullopt, "handshake deadline passed"});
  if (result) co_return Err(failure(result, {}));
  co_return Connection(std::move(impl));
}

asio::awaitable<error_code> server_handshake(TlsWs& ws) {
  if (auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, kAsTuple); ec) co_return ec;
  auto [ec] = co_await ws.async_accept(kAsTuple);
  ws.next_layer().watch_frames();
  co_return ec;
}

asio::awaitable<error_code> server_handshake(PlainWs& ws) {
  auto [ec] = co_await ws.async_accept(kAsTuple);
  ws.next_layer().watch_frames();
  co_return ec;
}

// The Host header: the host (an IPv6 address in brackets) and the port unless it is the default.
std::string host_header(const ClientOptions& options, std::uint16_t default_port) {
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  if (options.port != default_port) host += ":" + std::to_string(options.port);
  return host;
}

asio::awaitable<error_code> client_handshake(TlsWs& ws, const ClientOptions& options) {
  if (auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kAsTuple); ec) co_return ec;
  auto [ec] = co_await ws.async_handshake(host_header(options, kDefaultTlsPort), options.target, kAsTuple);
  ws.next_layer().watch_frames();
  co_return ec;
}

asio::awaitable<error_code> client_handshake(PlainWs& ws, const ClientOptions& options) {
  auto [ec] = co_await ws.async_handshake(host_header(options, kDefaultPlainPort), options.target, kAsTuple);
  ws.next_layer().watch_frames();
  co_return ec;
}

// Sets the server name and, unless the certificate is pinned, the name or address the
// certificate must carry.
bool expect_host(TlsWs& ws, const std::string& host, bool check_name) {
  SSL* ssl = ws.next_layer().next_layer().native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip_address(host)) return !check_name || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && (!check_name || SSL_set1_host(ssl, host.c_str()) == 1);
}

// In place of the chain check of a pinned client: the peer's certificate is the pinned one,
// byte for byte.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const Bytes& pinned = *static_cast<const Bytes*>(arg);
  unsigned char* der = nullptr;
  const int n = i2d_X509(X509_STORE_CTX_get0_cert(store), &der);
  const bool same = n >= 0 && static_cast<std::size_t>(n) == pinned.size() && std::memcmp(der, pinned.data(), pinned.size()) == 0;
  OPENSSL_free(der);
  if (same) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

Status<Error> check_host(const std::string& host) {
  if (is_ip_address(host) || is_dns_name(host)) return Unit{};
  return Err(Error{Error::Kind::BadHost, std::nullopt, "not a host name: " + host});
}

// A DER certificate with nothing after it; null when it is not one.
std::unique_ptr<X509, decltype(&X509_free)> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// TLS 1.2 and 1.3, no renegotiation, our key-exchange groups and TLS 1.2 suites.
Status<std::string> set_tls_options(ssl::context& ctx, const char* tls12_ciphers) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set1_groups_list(ctx.native_handle(), kKeyExchangeGroups) != 1) {
    return Err(openssl_error("key-exchange groups refused"));
  }
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), tls12_ciphers) != 1) {
    return Err(openssl_error("TLS 1.2 suites refused"));
  }
  return Unit{};
}

}  // namespace

Result<ServerTls, std::string> ServerTls::from_der(std::span<const std::uint8_t> certificate,
                                                    std::span<const std::uint8_t> pkcs8_key) {
  ERR_clear_error();
  auto context = std::make_shared<Context>();
  SSL_CTX* ctx = context->ssl.native_handle();
  if (auto ok = set_tls_options(context->ssl, kServerTls12Ciphers); !ok) return Err(ok.error());

  const auto cert = parse_certificate(certificate);
  if (!cert) return Err(openssl_error("bad certificate"));

  const unsigned char* p = pkcs8_key.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_key.size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info || p != pkcs8_key.data() + pkcs8_key.size()) return Err(openssl_error("bad PKCS#8 key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
  if (!key) return Err(openssl_error("bad PKCS#8 key"));

  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return Err(openssl_error("certificate refused"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Err(openssl_error("key refused"));
  if (SSL_CTX_check_private_key(ctx) != 1) return Err(openssl_error("key does not match the certificate"));
  // No session resumption: phones pin the certificate and make a full handshake every time, so a
  // session ticket (two by default after a TLS 1.3 handshake, each a round of crypto and a write
  // before the first request is read) or a cached session would only cost.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ServerTls{std::move(context)};
}

Result<ClientTls, std::string> ClientTls::system_roots() {
  ERR_clear_error();
  auto context = std::make_shared<Context>();
  if (auto ok = set_tls_options(context->ssl, kClientTls12Ciphers); !ok) return Err(ok.error());
  if (SSL_CTX_set_default_verify_paths(context->ssl.native_handle()) != 1) {
    return Err(openssl_error("system roots not loaded"));
  }
  return ClientTls{std::move(context)};
}

Result<ClientTls, std::string> ClientTls::with_roots(std::span<const std::vector<std::uint8_t>> roots) {
  ERR_clear_error();
  auto context = std::make_shared<Context>();
  if (auto ok = set_tls_options(context->ssl, kClientTls12Ciphers); !ok) return Err(ok.error());
  X509_STORE* store = SSL_CTX_get_cert_store(context->ssl.native_handle());
  for (const auto& der : roots) {
    const auto cert = parse_certificate(der);
    if (!cert) return Err(openssl_error("bad root certificate"));
    if (X509_STORE_add_cert(store, cert.get()) != 1) return Err(openssl_error("root certificate refused"));
  }
  return ClientTls{std::move(context)};
}

Result<ClientTls, std::string> ClientTls::pinned(std::span<const std::uint8_t> certificate) {
  ERR_clear_error();
  if (!parse_certificate(certificate)) return Err(openssl_error("bad pinned certificate"));
  auto context = std::make_shared<Context>();
  if (auto ok = set_tls_options(context->ssl, kClientTls12Ciphers); !ok) return Err(ok.error());
  context->pinned.assign(certificate.begin(), certificate.end());
  SSL_CTX_set_cert_verify_callback(context->ssl.native_handle(), verify_pinned, &context->pinned);
  return ClientTls{std::move(context)};
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Result<Message, Error>> Connection::read() { return impl_->read(); }

asio::awaitable<Status<Error>> Connection::write_text(std::string_view text) {
  return impl_->write(MessageKind::Text, asio::buffer(text));
}

asio::awaitable<Status<Error>> Connection::write_binary(std::span<const std::uint8_t> bytes) {
  return impl_->write(MessageKind::Binary, asio::buffer(bytes.data(), bytes.size()));
}

asio::awaitable<Status<Error>> Connection::close(std::uint16_t code, std::string_view reason) {
  return impl_->close(code, reason);
}

void Connection::hold() { impl_->cork(true); }
void Connection::release() { impl_->cork(false); }

void Connection::shutdown() { impl_->shutdown(); }

asio::awaitable<Result<Connection, Error>> accept(Transport transport, ServerTls tls,
                                                  ServerOptions options) {
  auto impl = std::make_unique<BeastConnection<TlsWs>>(options.max_message_bytes, true,
                                                        AnyStream(std::move(transport)), tls.context->ssl);
  auto& ws = impl->ws();
  co_return co_await handshake_within(std::move(impl), options.deadline, server_handshake(ws));
}

asio::awaitable<Result<Connection, Error>> accept_plain(Transport transport, ServerOptions options) {
  auto impl = std::make_unique<BeastConnection<PlainWs>>(options.max_message_bytes, true, std::move(transport));
  auto& ws = impl->ws();
  co_return co_await handshake_within(std::move(impl), options.deadline, server_handshake(ws));
}

asio::awaitable<Result<Connection, Error>> connect(Transport transport, ClientTls tls,
                                                   ClientOptions options) {
  if (auto ok = check_host(options.host); !ok) co_return Err(ok.error());
  auto impl = std::make_unique<BeastConnection<TlsWs>>(options.max_message_bytes, false,
                                                        AnyStream(std::move(transport)), tls.context->ssl);
  auto& ws = impl->ws();
  if (!expect_host(ws, options.host, tls.context->pinned.empty())) co_return Err(failed(openssl_error("host not set")));
  co_return co_await handshake_within(std::move(impl), options.deadline, client_handshake(ws, options));
}

asio::awaitable<Result<Connection, Error>> connect_plain(Transport transport, ClientOptions options) {
  if (auto ok = check_host(options.host); !ok) co_return Err(ok.error());
  auto impl = std::make_unique<BeastConnection<PlainWs>>(options.max_message_bytes, false, std::move(transport));
  auto& ws = impl->ws();
  co_return co_await handshake_within(std::move(impl), options.deadline, client_handshake(ws, options));
}

}  // namespace quillmere::net::ws
