#include "support/test_phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "net/pipe.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/certificates.hpp"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using net::ws::Error;
using net::ws::MessageKind;
using rt::task::spawn;

constexpr std::size_t kServerMessageBytes = 131'072;

// A certificate made like the computer's: self-signed, its one name "Quillmere PC".
struct Computer {
  Certificate identity = make_certificate("Quillmere PC", "DNS:Quillmere PC", nullptr, false);
  net::ws::ServerTls tls = *net::ws::ServerTls::from_der(identity.cert_der(), identity.pkcs8_der());
};

net::ws::ServerOptions server_options() { return {kServerMessageBytes, rt::time::Clock::now() + 10s}; }

bool is_message(const Result<Incoming, Error>& r, const message::Message& m) {
  return r.ok() && std::holds_alternative<message::Message>(*r) && std::get<message::Message>(*r) == m;
}

bool is_closed(const Error& e, std::uint16_t code) { return e.kind == Error::Kind::Closed && e.close_code == code; }

// Both directions over a pipe: messages, raw texts, binary messages, a text that is no message,
// and the computer's close seen by drain() after the last message.
TEST(TestPhone, ExchangesEveryKindOfMessageWithABareServer) {
  Computer computer;
  rt::runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [pc_end, phone_end] = net::pipe::make(ex);
    const Bytes blob = {0x51, 0x4d, 0x00, 0xff};
    const std::string big(100'000, 'x');  // larger than the pipe's buffer
    auto server = spawn(ex, [&, end = std::move(pc_end)]() mutable -> asio::awaitable<void> {
      auto c = co_await net::ws::accept(std::move(end), computer.tls, server_options());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      auto ping = co_await c->read();
      EXPECT_TRUE(ping.ok() && ping->kind == MessageKind::Text && message::decode(ping->data).ok() &&
                  *message::decode(ping->data) == message::Message(message::Ping{7}));
      auto raw = co_await c->read();
      EXPECT_TRUE(raw.ok() && raw->kind == MessageKind::Text && raw->data == big);
      auto bin = co_await c->read();
      EXPECT_TRUE(bin.ok() && bin->kind == MessageKind::Binary && bin->data == std::string(blob.begin(), blob.end()));
      EXPECT_TRUE((co_await c->write_text(message::encode(message::Pong{7}))).ok());
      EXPECT_TRUE((co_await c->write_binary(blob)).ok());
      EXPECT_TRUE((co_await c->write_text("{\"type\":\"no_such_kind\"}")).ok());
      EXPECT_TRUE((co_await c->write_text(message::encode(message::Pong{8}))).ok());
      EXPECT_TRUE((co_await c->close(4000)).ok());
    });

    auto phone = co_await TestPhone::connect(std::move(phone_end), computer.identity.cert_der(), 5s);
    EXPECT_TRUE(phone.ok());
    if (!phone.ok()) co_return;
    EXPECT_TRUE((co_await phone->send(message::Ping{7})).ok());
    EXPECT_TRUE((co_await phone->send_text(big)).ok());
    EXPECT_TRUE((co_await phone->send_binary(blob)).ok());

    EXPECT_TRUE(is_message(co_await phone->recv(), message::Pong{7}));
    auto bin = co_await phone->recv();
    EXPECT_TRUE(bin.ok() && std::holds_alternative<Bytes>(*bin) && std::get<Bytes>(*bin) == blob);
    auto unknown = co_await phone->recv();
    EXPECT_TRUE(!unknown.ok() && unknown.error().kind == Error::Kind::Failed &&
                unknown.error().text.find("no_such_kind") != std::string::npos);

    auto rest = co_await phone->drain();
    EXPECT_TRUE(rest.received.size() == 1 && std::holds_alternative<message::Message>(rest.received[0]) &&
                std::get<message::Message>(rest.received[0]) == message::Message(message::Pong{8}));
    EXPECT_TRUE(is_closed(rest.end, 4000)) << rest.end.text;
    EXPECT_TRUE((co_await rt::time::timeout(5s, server.join())).ok());
  });
}

// Over TCP: the phone trusts exactly the certificate it was given, not another with the same
// name; it closes with its own code; and a computer that stays silent gives Timeout within the
// limit, after which the computer sees the phone's connection end.
TEST(TestPhone, PinsTheCertificateClosesAndTimesOutOverTcp) {
  Computer computer, impostor;
  rt::runtime::Runtime rt;
  enum class Server { Impostor, WaitsForClose, Silent };
  for (const Server kind : {Server::Impostor, Server::WaitsForClose, Server::Silent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto server = spawn(ex, [&]() -> asio::awaitable<std::optional<Error>> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        const auto& tls = kind == Server::Impostor ? impostor.tls : computer.tls;
        auto c = co_await net::ws::accept(std::move(socket), tls, server_options());
        if (!c.ok()) co_return c.error();
        auto r = co_await c->read();  // the phone's close, or its leaving
        if (r.ok()) co_return std::nullopt;
        co_return r.error();
      });
      tcp::socket socket(ex);
      co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      const auto limit = kind == Server::Silent ? 1s : 10s;
      auto phone = co_await TestPhone::connect(std::move(socket), computer.identity.cert_der(), limit);
      if (kind == Server::Impostor) {
        EXPECT_TRUE(!phone.ok() && phone.error().kind == Error::Kind::Failed &&
                    phone.error().text.find("certificate verify failed") != std::string::npos);
      } else {
        EXPECT_TRUE(phone.ok()) << phone.error().text;
      }
      if (phone.ok() && kind == Server::WaitsForClose) {
        EXPECT_TRUE((co_await phone->close(4001)).ok());
      }
      if (phone.ok() && kind == Server::Silent) {
        auto r = co_await rt::time::timeout(10s, phone->recv());
        EXPECT_TRUE(r.ok() && !r->ok() && r->error().kind == Error::Kind::Timeout);
        EXPECT_EQ((co_await phone->drain()).end.kind, Error::Kind::Ended);
      }
      auto seen = co_await rt::time::timeout(5s, server.join());
      EXPECT_TRUE(seen.ok() && seen->ok());
      if (!seen.ok() || !seen->ok()) co_return;
      const std::optional<Error>& end = **seen;
      EXPECT_TRUE(end.has_value());
      if (!end) co_return;
      if (kind == Server::WaitsForClose) {
        EXPECT_TRUE(is_closed(*end, 4001)) << end->text;
      } else if (kind == Server::Silent) {
        EXPECT_EQ(end->kind, Error::Kind::Ended) << end->text;
      }
    });
  }
}

}  // namespace
}  // namespace quillmere::test
