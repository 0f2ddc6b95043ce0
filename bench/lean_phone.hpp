#pragma once
// A phone as lean as a bare TLS client, for the end-to-end benchmarks: one blocking OpenSSL
// connection on loopback that speaks just enough WebSocket (the upgrade, masked text frames out,
// whole frames in), so that a benchmark run measures the computer's side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "proto/message.hpp"

namespace quillmere::bench {

class LeanPhone {
 public:
  LeanPhone(SSL_CTX* ctx, const sockaddr_in& at) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    must(::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0, "connect");
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    must(SSL_connect(ssl_) == 1, "handshake");
    tls_done_ = std::chrono::steady_clock::now();
    write_all(
        "GET / HTTP/1.1\r\nHost: quillmere\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    for (;;) {
      const std::string_view read(reinterpret_cast<const char*>(in_.get()), end_);
      const std::size_t end = read.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        must(read.substr(0, end).find(" 101 ") != std::string_view::npos, "upgrade");
        taken_ = end + 4;
        upgraded_ = std::chrono::steady_clock::now();
        break;
      }
      fill();
    }
  }
  ~LeanPhone() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  // When the TLS handshake ended and when the WebSocket upgrade was answered.
  std::chrono::steady_clock::time_point tls_done() const { return tls_done_; }
  std::chrono::steady_clock::time_point upgraded() const { return upgraded_; }

  void send(const message::Message& m) {
    const std::string text = message::encode(m);
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    write_all(frame);
  }

  // The next whole message: its opcode (1 text, 2 binary) and payload, which stays valid until
  // the next call. A message of one frame is handed out where it was read, as a phone's own
  // buffer would.
  std::pair<int, std::span<const std::uint8_t>> recv() {
    message_.clear();
    int opcode = 0;
    for (;;) {
      need(2);
      const std::uint8_t* at = in_.get() + taken_;  // again after every need()
      const bool fin = (at[0] & 0x80) != 0;
      const int op = at[0] & 0x0F;
      std::uint64_t length = at[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        need(4);
        at = in_.get() + taken_;
        length = (std::uint64_t{at[2]} << 8) | at[3];
        header = 4;
      } else if (length == 127) {
        need(10);
        at = in_.get() + taken_;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | at[2 + i];
        header = 10;
      }
      need(header + length);
      if (op != 0) opcode = op;
      must(opcode == 1 || opcode == 2, "a data frame");
      const std::span<const std::uint8_t> payload(in_.get() + taken_ + header, length);
      taken_ += header + length;
      if (fin && message_.empty()) return {opcode, payload};
      message_.insert(message_.end(), payload.begin(), payload.end());
      if (fin) return {opcode, message_};
    }
  }

  // The next text message, decoded; binary messages before it are skipped.
  message::Message recv_message() {
    for (;;) {
      auto [op, bytes] = recv();
      if (op != 1) continue;
      auto m = message::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      must(m.ok(), "message");
      return std::move(*m);
    }
  }

 private:
  static constexpr std::size_t kReadBytes = 1 << 17;
  static constexpr std::size_t kBufferBytes = 1 << 22;

  void write_all(std::string_view bytes) {
    must(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()), "write");
  }
  // Reads what has come into the end of the buffer; the bytes not yet taken move to its front
  // only when the room behind them runs out.
  void fill() {
    if (kBufferBytes - end_ < kReadBytes) {
      std::copy(in_.get() + taken_, in_.get() + end_, in_.get());
      end_ -= taken_;
      taken_ = 0;
    }
    const int n = SSL_read(ssl_, in_.get() + end_, static_cast<int>(kReadBytes));
    must(n > 0, "read");
    end_ += static_cast<std::size_t>(n);
  }
  // At least `n` bytes not yet taken.
  void need(std::size_t n) {
    while (end_ - taken_ < n) fill();
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // Left unfilled: a connect touches only the pages its messages reach (zeroing 4 MiB took a
  // visible share of a connect).
  std::unique_ptr<std::uint8_t[]> in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
  std::size_t taken_ = 0;  // bytes of in_ handed out already
  std::size_t end_ = 0;    // bytes of in_ read
  std::chrono::steady_clock::time_point tls_done_, upgraded_;
  std::vector<std::uint8_t> message_;  // a message of several frames, put together
};

}  // namespace quillmere::bench
