// The UPnP client against a real router, run by run.sh inside the computer's namespace
// (10.77.0.2): miniupnpd at 10.77.0.1 with the WAN address 80.77.0.1, and a phone namespace
// outside (80.77.0.2) that connects to the mapped public port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/remote/upnp.hpp"

namespace quillmere::upnp {
namespace {

using namespace std::chrono_literals;

const auto kComputer = asio::ip::make_address_v4("10.77.0.2");
const auto kOtherClient = asio::ip::make_address_v4("10.77.0.3");  // another address of the computer
const auto kRouter = asio::ip::make_address_v4("10.77.0.1");
const auto kRouterWan = asio::ip::make_address_v4("80.77.0.1");
const auto kPhone = asio::ip::make_address_v4("80.77.0.2");

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

sockaddr_in at(const asio::ip::address_v4& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.to_uint());
  return sa;
}

// A TCP listener of this computer standing in for its TLS server: accepts one connection and
// echoes what it reads, recording the peer's address.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in any = at(asio::ip::address_v4::any(), 0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    listen(fd_, 4);
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length);
    port_ = ntohs(mine.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Serves one connection within `limit`; gives the peer's address.
  std::optional<asio::ip::address_v4> echo_once(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int conn = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (conn < 0) return std::nullopt;
    char buffer[64];
    const ssize_t got = recv(conn, buffer, sizeof buffer, 0);
    if (got > 0) (void)send(conn, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    ::close(conn);
    return asio::ip::address_v4(ntohl(peer.sin_addr.s_addr));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The phone outside: from a thread moved into the outside namespace, connects to `public_addr`,
// sends a line and reads its echo. True when the echo came back.
bool phone_reaches(const SocketAddressV4& public_addr) {
  bool reached = false;
  std::thread phone([&] {
    const int ns = open(env("QM_UPNP_OUTSIDE_NETNS").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in to = at(public_addr.address, public_addr.port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, "hello", 5, MSG_NOSIGNAL) == 5) {
      char buffer[8];
      reached = recv(fd, buffer, sizeof buffer, 0) == 5 && std::string(buffer, 5) == "hello";
    }
    ::close(fd);
  });
  phone.join();
  return reached;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QM_UPNP_OUTSIDE_NETNS").empty()) GTEST_SKIP() << "runs only inside the namespaces of run.sh";
  }
};

TEST_F(Router, FoundMappedReachedRenewedAndDeleted) {
  ASSERT_EQ(default_local_ip(), kComputer);
  const auto location = discover(kComputer, kSsdpGroup, kSearchTimeout);
  ASSERT_TRUE(location);
  const auto gateway = Gateway::from_location(*location, kGatewayTimeout);
  ASSERT_TRUE(gateway) << *location;
  EXPECT_EQ(gateway->addr.address, kRouter);
  EXPECT_NE(gateway->service.find(":service:WANIPConnection:"), std::string::npos);

  Listener server;
  UpnpMapper mapper;  // the production mapper: its own search from the default local address
  const auto opened = mapper.open(server.port());
  ASSERT_TRUE(opened) << "problem " << static_cast<int>(opened.error());
  EXPECT_EQ(*opened, (SocketAddressV4{kRouterWan, server.port()})) << "the first mapping asks for the local port";
  EXPECT_EQ(mapper.gateway(), kRouter);

  std::optional<asio::ip::address_v4> seen;
  std::thread serving([&] { seen = server.echo_once(3s); });
  EXPECT_TRUE(phone_reaches(*opened));
  serving.join();
  EXPECT_EQ(seen, kPhone) << "the router forwards the outside phone under its own address";

  const auto renewed = mapper.open(server.port());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, *opened) << "a renewal keeps the port";

  mapper.close();
  EXPECT_EQ(mapper.gateway(), std::nullopt);
  std::thread refusing([&] { seen = server.echo_once(1500ms); });
  EXPECT_FALSE(phone_reaches(*opened)) << "the mapping is gone";
  refusing.join();
}

// The router answers 718 only when the port is mapped to another client: the second mapping
// is for the computer's other address.
TEST_F(Router, APortTakenByAnotherClientMovesToTheNext) {
  Listener first;
  Listener second;
  UpnpMapper a;
  const auto taken = a.open(first.port());
  ASSERT_TRUE(taken);

  auto gateway = Gateway::from_location(*discover(kComputer, kSsdpGroup, kSearchTimeout), kGatewayTimeout);
  ASSERT_TRUE(gateway);
  UpnpMapper b;
  const auto moved = b.open_on(std::move(*gateway), kOtherClient, second.port(), taken->port);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->port, taken->port + 1) << "error 718 on the taken port";

  std::optional<asio::ip::address_v4> seen;
  std::thread serving([&] { seen = second.echo_once(3s); });
  EXPECT_TRUE(phone_reaches(*moved));
  serving.join();
  EXPECT_EQ(seen, kPhone);
  b.close();
  a.close();
}

}  // namespace
}  // namespace quillmere::upnp
