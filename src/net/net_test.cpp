/*
 * Checks the address rule against a table of range edges, and the socket helpers against real
 * loopback connections. Each connection is made and accepted on the one test thread, with the
 * system choosing the port. Asynchronous waits run only when the test drives the io_context
 * itself. The log test captures what the shared logger writes, so it changes that logger's level
 * for a moment and puts it back.
 */
#include "net/net.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "support/log_capture.hpp"

namespace quillmere::net {
namespace {

// The address is kept as text so that a failing row can be named in the message.
struct AddressCase {
  const char* address;
  bool is_private;
};

// Each private range with the addresses just inside and just outside both of its ends.
constexpr AddressCase kAddressCases[] = {
    {"10.0.0.0", true},
    {"10.255.255.255", true},
    {"9.255.255.255", false},
    {"11.0.0.0", false},
    {"172.16.0.0", true},
    {"172.31.255.255", true},
    {"172.15.255.255", false},
    {"172.32.0.0", false},
    {"192.168.0.0", true},
    {"192.168.255.255", true},
    {"192.167.255.255", false},
    {"192.169.0.0", false},
    {"127.0.0.1", true},
    {"127.255.255.255", true},
    {"126.255.255.255", false},
    {"128.0.0.0", false},
    {"169.254.0.0", true},
    {"169.254.255.255", true},
    {"169.253.255.255", false},
    {"169.255.0.0", false},
    {"0.0.0.0", false},
    {"100.64.0.1", false},  // shared address space (carrier NAT) is not the home network
    {"8.8.8.8", false},
    {"224.0.0.1", false},
    {"255.255.255.255", false},

    {"::1", true},
    {"::", false},
    {"::2", false},
    {"fc00::", true},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe00::", false},
    {"fe80::1", true},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fec0::1", false},  // the old site-local range lies just past fe80::/10
    {"ff02::1", false},
    {"2001:db8::1", false},
    {"2001:4860:4860::8888", false},

    // IPv4-mapped addresses follow the IPv4 rule; IPv4-compatible ones are not private.
    {"::ffff:192.168.1.2", true},
    {"::ffff:10.0.0.1", true},
    {"::ffff:127.0.0.1", true},
    {"::ffff:169.254.1.1", true},
    {"::ffff:8.8.8.8", false},
    {"::ffff:172.32.0.1", false},
    {"::ffff:0.0.0.0", false},
    {"::192.168.1.2", false},
    {"::127.0.0.1", false},
};

TEST(IsPrivate, FollowsTheRangesOfBothFamilies) {
  for (const auto& c : kAddressCases) {
    // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
    // passing as "not private".
    EXPECT_EQ(is_private(asio::ip::make_address(c.address)), c.is_private) << c.address;
  }
}

int no_delay(asio::ip::tcp::socket& socket) {
  // Starts at -1, which is neither off (0) nor the usual on (1), so a failed getsockopt does not
  // read as "off".
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value;
}

TEST(TuneStream, SwitchesNagleOffOnBothEndsOfALoopbackConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // The listening socket's backlog completes the connection, so connect() returns before accept()
  // is called and no second thread is needed.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();

  // Without this check the test would also pass if the option had been on from the start.
  ASSERT_EQ(no_delay(server), 0) << "a fresh socket has Nagle's algorithm on";
  ASSERT_EQ(no_delay(client), 0);
  tune_stream(server);
  tune_stream(client);
  // The system only promises a value other than zero for an option that is on, so 1 is not
  // required.
  EXPECT_NE(no_delay(server), 0);
  EXPECT_NE(no_delay(client), 0);
}

TEST(TuneStream, AFailureIsLoggedAtDebugLevelAndNotThrown) {
  const auto logger = log::get("quillmere_core::net");
  const auto level = logger->level();
  // The message is written at debug level and a higher level would drop it before the capture sees
  // it. The old level is restored below because other tests share this logger.
  logger->set_level(spdlog::level::debug);
  test::LogCapture logs{logger, 4};

  asio::io_context io;
  // A socket that was never opened has no valid descriptor, so setting an option on it is sure to
  // fail.
  asio::ip::tcp::socket never_opened(io);
  EXPECT_NO_THROW(tune_stream(never_opened));
  logger->set_level(level);

  const std::string line = logs.last();
  EXPECT_NE(line.find("[debug]"), std::string::npos) << line;
  EXPECT_NE(line.find("TCP_NODELAY 설정 실패: "), std::string::npos) << line;
}

TEST(Readable, WaitsForThePeersFirstByteWithoutTakingItAndSeesTheEndOfTheStream) {
  using namespace std::chrono_literals;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  Readable readable(server);
  // Waits once; true when the wait ended without an error within a bound.
  const auto readable_soon = [&] {
    std::optional<boost::system::error_code> ended;
    readable.ready([&](boost::system::error_code ec) { ended = ec; });
    // Once the context has run out of work it counts as stopped and would return at once on the
    // next call; restart() clears that for the second wait.
    io.restart();
    io.run_one_for(5s);
    // If the five seconds pass without a completion, `ended` is still empty, and an empty optional
    // does not equal the success code, so a timeout gives false.
    return ended == boost::system::error_code{};
  };

  EXPECT_FALSE(readable.is_ready()) << "nothing sent yet";
  const char byte = 'q';
  client.write_some(asio::buffer(&byte, 1));
  EXPECT_TRUE(readable_soon());
  EXPECT_TRUE(readable.is_ready());
  char got = 0;
  ASSERT_EQ(server.read_some(asio::buffer(&got, 1)), 1u) << "the byte is still there";
  EXPECT_EQ(got, byte);
  // The only byte has been taken and the client is still connected, so the peek finds nothing and
  // the socket is not ready again.
  EXPECT_FALSE(readable.is_ready());

  // Closes only the client's sending side. The server's peek then returns 0, the end of the
  // stream, which counts as ready just as a byte does.
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_TRUE(readable_soon());
  EXPECT_TRUE(readable.is_ready()) << "the end of the stream";
}

TEST(LanGate, StartsOpenAndEveryHolderSeesItClosedAndOpenedAgain) {
  const auto gate = std::make_shared<LanGate>();
  // Copies the shared pointer and not the gate, so both names reach the same flag.
  const auto reader = gate;
  EXPECT_TRUE(reader->is_open());
  gate->set_open(false);
  EXPECT_FALSE(reader->is_open());
  gate->set_open(true);
  EXPECT_TRUE(reader->is_open());
}

}  // namespace
}  // namespace quillmere::net
