#include "core/remote/upnp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::upnp {
namespace {

using namespace std::chrono_literals;
using direct::DirectProblem;
using upnp_text::search_request;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// What the fake gateway does with one request: the bytes to answer, and whether to keep the
// connection open afterwards (until the client gives up) instead of closing it.
struct Reply {
  std::string bytes;
  bool hold_open = false;
};

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string upnp_error(int code) {
  return "HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Envelope><s:Body><s:Fault><detail><UPnPError>"
         "<errorCode>" + std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// A scripted HTTP server on loopback: answers each request (head and Content-Length body read
// whole) with what `script` returns for it, and records the requests.
class FakeGateway {
 public:
  explicit FakeGateway(std::function<Reply(const std::string&)> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback(0);
    bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    listen(listener_, 16);
    port_ = bound_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  SocketAddressV4 addr() const { return {kLoopback, port_}; }
  std::string location(std::string_view path = "/rootDesc.xml") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests whose SOAP action names `action`.
  std::vector<std::string> actions(std::string_view action) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.find("#" + std::string(action) + "\"") != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  void serve() {
    while (true) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const std::string request = read_request(fd);
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const Reply reply = script_(request);
      std::string_view out = reply.bytes;
      while (!out.empty()) {
        const ssize_t sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (reply.hold_open) {
        char byte;
        (void)recv(fd, &byte, 1, 0);  // until the client closes
      }
      ::close(fd);
    }
  }

  static std::string read_request(int fd) {
    std::string in;
    char buffer[4096];
    while (true) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(in.substr(at + 16));
        }
        if (in.size() >= head_end + 4 + length) return in;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return in;
      in.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::function<Reply(const std::string&)> script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

const std::string kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string description(std::string_view control_url) {
  return "<root><device><serviceList><service><serviceType>" + kIpService + "</serviceType><controlURL>" +
         std::string(control_url) + "</controlURL></service></serviceList></device></root>";
}

std::string external_ip_answer(std::string_view address) {
  return ok("<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>" + std::string(address) +
            "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
}

Gateway gateway_of(const FakeGateway& fake, std::chrono::nanoseconds timeout = 2s) {
  return Gateway{"/ctl", kIpService, timeout, fake.addr()};
}

TEST(UpnpHttp, ChunkedOversizedLateAndSilentAnswers) {
  const std::string big(kMaxAnswerBytes + 10'000, 'x');
  FakeGateway fake([&](const std::string& request) -> Reply {
    if (request.starts_with("GET /chunked ")) {
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
              "20\r\ncut off"};
    }
    if (request.starts_with("GET /big ")) return {"HTTP/1.1 200 OK\r\n\r\n" + big};
    if (request.starts_with("GET /late ")) return {"HTTP/1.1 200 OK\r\n\r\npartial", true};
    if (request.starts_with("GET /silent ")) return {"", true};
    return {"HTTP/1.1 404 Not Found\r\n\r\n"};
  });
  const auto get = [&](const char* path, std::chrono::nanoseconds timeout) {
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
    return http(fake.addr(), request, timeout);
  };

  const auto chunked = get("/chunked", 2s);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "hello world") << "the cut-off last chunk is dropped whole";

  const auto oversized = get("/big", 2s);
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->body.size(), kMaxAnswerBytes - std::string_view("HTTP/1.1 200 OK\r\n\r\n").size());

  // A server that never closes is read for at most twice the time-out; what came is parsed.
  const auto started = std::chrono::steady_clock::now();
  const auto late = get("/late", 200ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "partial");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);

  const auto silent = get("/silent", 100ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), GatewayError{GatewayError::Malformed{}});

  const auto missing = get("/none", 2s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(UpnpHttp, AClosedPortIsAnIoError) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in at = loopback(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  const auto answer = http({kLoopback, port}, "GET / HTTP/1.1\r\n\r\n", 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(std::holds_alternative<GatewayError::Io>(answer.error().error));
}

TEST(UpnpGateway, SetUpFromTheDescriptionAndItsControlUrl) {
  std::mutex control_mutex;  // the control URL the description gives, changed between cases
  std::string control_url;
  FakeGateway fake([&](const std::string& request) -> Reply {
    const std::lock_guard lock(control_mutex);
    if (request.starts_with("GET /rootDesc.xml HTTP/1.1\r\n")) return {ok(description(control_url))};
    return {"HTTP/1.1 403 Forbidden\r\n\r\n"};
  });
  const std::string here = "http://127.0.0.1:" + std::to_string(fake.addr().port);
  struct Case {
    std::string control_url;
    std::optional<std::string> control;  // none: set-up fails as Malformed
  };
  const Case cases[] = {
      {"/ctl/IPConn", "/ctl/IPConn"},
      {"ctl/IPConn", "/ctl/IPConn"},
      {"", "/"},
      {here + "/abs/ctl", "/abs/ctl"},
      {"http://127.0.0.2:" + std::to_string(fake.addr().port) + "/ctl", std::nullopt},
      {"http://127.0.0.1:1/ctl", std::nullopt},
      {"http://router.lan/ctl", std::nullopt},
  };
  for (const Case& c : cases) {
    {
      const std::lock_guard lock(control_mutex);
      control_url = c.control_url;
    }
    const auto gateway = Gateway::from_location(fake.location(), 2s);
    if (c.control) {
      ASSERT_TRUE(gateway) << c.control_url;
      EXPECT_EQ(*gateway, (Gateway{*c.control, kIpService, 2s, fake.addr()}));
    } else {
      ASSERT_FALSE(gateway) << c.control_url;
      EXPECT_EQ(gateway.error(), GatewayError{GatewayError::Malformed{}}) << c.control_url;
    }
  }
  EXPECT_EQ(fake.requests().front(), "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(fake.addr().port) + "\r\nConnection: close\r\n\r\n");

  const auto forbidden = Gateway::from_location(fake.location("/other"), 2s);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), GatewayError{GatewayError::Status{403}});
  EXPECT_FALSE(Gateway::from_location("http://host.lan/", 2s));
}

TEST(UpnpGateway, SoapRequestsAreByteExactAndErrorsCarryTheirCode) {
  FakeGateway fake([](const std::string& request) -> Reply {
    if (request.find("#AddPortMapping\"") != std::string::npos) return {upnp_error(718)};
    if (request.find("#DeletePortMapping\"") != std::string::npos) return {"HTTP/1.1 500 X\r\n\r\n<errorCode>x"};
    return {external_ip_answer(" 203.0.113.7 ")};
  });
  const Gateway gateway = gateway_of(fake);
  const std::string host = "127.0.0.1:" + std::to_string(fake.addr().port);

  const auto external = gateway.external_ip();
  ASSERT_TRUE(external);
  EXPECT_EQ(*external, asio::ip::make_address_v4("203.0.113.7"));
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
      "xmlns:u=\"" + kIpService + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
  EXPECT_EQ(fake.requests().at(0), "POST /ctl HTTP/1.1\r\nHost: " + host +
                                       "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + kIpService +
                                       "#GetExternalIPAddress\"\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body);

  const auto added = gateway.add_port(40000, {asio::ip::make_address_v4("10.77.0.2"), 47811}, 3600);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), GatewayError{GatewayError::Upnp{718}});
  EXPECT_NE(fake.requests().at(1).find(
                "<u:AddPortMapping xmlns:u=\"" + kIpService +
                "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>TCP"
                "</NewProtocol><NewInternalPort>47811</NewInternalPort><NewInternalClient>10.77.0.2"
                "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillmere PC"
                "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping>"),
            std::string::npos);

  const auto deleted = gateway.delete_port(40000);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), GatewayError{GatewayError::Status{500}}) << "an unreadable code keeps the status";
  EXPECT_NE(fake.requests().at(2).find("<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort>"
                                       "<NewProtocol>TCP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
}

// A fake gateway that plays a router: its external address, which ports are taken, whether it
// wants permanent leases only, and whether it answers at all.
struct Router {
  std::string external = "203.0.113.7";
  std::vector<int> taken;
  std::atomic<bool> permanent_only{false};
  std::atomic<bool> down{false};
  std::atomic<bool> delete_fails{false};

  Reply operator()(const std::string& request) const {
    if (down) return {"HTTP/1.1 503 Unavailable\r\n\r\n"};
    if (request.starts_with("GET ")) return {ok(description("/ctl"))};
    if (request.find("#GetExternalIPAddress\"") != std::string::npos) return {external_ip_answer(external)};
    if (request.find("#DeletePortMapping\"") != std::string::npos) {
      if (delete_fails) return {upnp_error(501)};
      return {ok("")};
    }
    const auto port = std::stoi(request.substr(request.find("<NewExternalPort>") + 17));
    if (std::find(taken.begin(), taken.end(), port) != taken.end()) return {upnp_error(718)};
    if (permanent_only && request.find("<NewLeaseDuration>0<") == std::string::npos) return {upnp_error(725)};
    return {ok("")};
  }
};

std::vector<std::string> ports_asked(const FakeGateway& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.actions("AddPortMapping")) {
    const auto at = r.find("<NewExternalPort>") + 17;
    const auto lease = r.find("<NewLeaseDuration>") + 18;
    out.push_back(r.substr(at, r.find('<', at) - at) + "/" + r.substr(lease, r.find('<', lease) - lease));
  }
  return out;
}

TEST(UpnpMapper, OpenOnTriesTheNextPortsAndFallsBackToAPermanentLease) {
  Router router;
  router.taken = {40000, 40001};
  FakeGateway fake(std::ref(router));
  UpnpMapper mapper(kSsdpGroup, kLoopback, 100ms, 2s);
  const auto opened = mapper.open_on(gateway_of(fake), kLoopback, 47811, 40000);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (SocketAddressV4{asio::ip::make_address_v4("203.0.113.7"), 40002}));
  EXPECT_EQ(ports_asked(fake), (std::vector<std::string>{"40000/3600", "40001/3600", "40002/3600"}));
  EXPECT_EQ(mapper.gateway(), kLoopback);

  Router permanent;
  permanent.permanent_only = true;
  FakeGateway fake725(std::ref(permanent));
  UpnpMapper mapper725(kSsdpGroup, kLoopback, 100ms, 2s);
  ASSERT_TRUE(mapper725.open_on(gateway_of(fake725), kLoopback, 47811, 47811));
  EXPECT_EQ(ports_asked(fake725), (std::vector<std::string>{"47811/3600", "47811/0"}));
}

TEST(UpnpMapper, OpenOnStopsAtEightPortsOrThePortRangeEnd) {
  Router router;
  for (int p = 65520; p <= 65535; ++p) router.taken.push_back(p);
  FakeGateway fake(std::ref(router));
  UpnpMapper mapper(kSsdpGroup, kLoopback, 100ms, 2s);
  const auto eight = mapper.open_on(gateway_of(fake), kLoopback, 47811, 65520);
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error(), DirectProblem::Refused);
  EXPECT_EQ(ports_asked(fake).size(), 8u);
  const auto to_end = mapper.open_on(gateway_of(fake), kLoopback, 47811, 65530);
  ASSERT_FALSE(to_end);
  EXPECT_EQ(ports_asked(fake).size(), 8u + 6u) << "65530 to 65535";
  EXPECT_EQ(mapper.gateway(), std::nullopt) << "a failure leaves the cache as it was";
}

TEST(UpnpMapper, ANonPublicExternalAddressAsksForNoMapping) {
  for (const char* external : {"100.64.0.1", "10.0.0.1", "0.0.0.0"}) {
    Router router;
    router.external = external;
    FakeGateway fake(std::ref(router));
    UpnpMapper mapper(kSsdpGroup, kLoopback, 100ms, 2s);
    const auto opened = mapper.open_on(gateway_of(fake), kLoopback, 47811, 47811);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), DirectProblem::NotPublic) << external;
    EXPECT_TRUE(fake.actions("AddPortMapping").empty()) << external;
  }
  Router unreadable;
  unreadable.external = "";
  FakeGateway fake(std::ref(unreadable));
  UpnpMapper mapper(kSsdpGroup, kLoopback, 100ms, 2s);
  const auto opened = mapper.open_on(gateway_of(fake), kLoopback, 47811, 47811);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), DirectProblem::Refused);
}

TEST(UpnpMapper, RenewalUsesTheCachedRouterAndCloseDeletesTheMapping) {
  Router router;
  FakeGateway fake(std::ref(router));
  // Nothing answers the search here: after the cache, open has no router to find.
  UpnpMapper mapper({kLoopback, 9}, kLoopback, 100ms, 2s);
  ASSERT_TRUE(mapper.open_on(gateway_of(fake), kLoopback, 47811, 40000));
  const auto renewed = mapper.open(47811);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->port, 40000) << "the renewal asks for the port it already holds";

  mapper.close();
  EXPECT_EQ(fake.actions("DeletePortMapping").size(), 1u);
  EXPECT_NE(fake.actions("DeletePortMapping")[0].find("<NewExternalPort>40000<"), std::string::npos);
  EXPECT_EQ(mapper.gateway(), std::nullopt);
  const auto after = mapper.open(47811);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), DirectProblem::NoGateway) << "after close, open searches again";

  ASSERT_TRUE(mapper.open_on(gateway_of(fake), kLoopback, 47811, 40000));
  router.down = true;
  const auto gone = mapper.open(47811);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), DirectProblem::NoGateway) << "a cached router that fails makes open search again";
}

TEST(UpnpMapper, APermanentMappingWhoseRemovalFailedIsRemovedAtTheNextOpen) {
  Router router;
  router.permanent_only = true;
  FakeGateway fake(std::ref(router));
  UpnpMapper mapper({kLoopback, 9}, kLoopback, 100ms, 2s);
  ASSERT_TRUE(mapper.open_on(gateway_of(fake), kLoopback, 47811, 40000));
  router.delete_fails = true;
  mapper.close();
  ASSERT_TRUE(mapper.leftover());
  EXPECT_EQ(mapper.leftover()->external_port, 40000);

  router.delete_fails = false;
  (void)mapper.open(47811);
  EXPECT_EQ(fake.actions("DeletePortMapping").size(), 2u);
  EXPECT_FALSE(mapper.leftover());

  // A leased mapping is left to expire when its removal fails.
  router.permanent_only = false;
  ASSERT_TRUE(mapper.open_on(gateway_of(fake), kLoopback, 47811, 40000));
  router.delete_fails = true;
  mapper.close();
  EXPECT_FALSE(mapper.leftover());
}

// An SSDP responder on loopback: answers each search with the datagrams `answers` gives for
// the count of searches seen so far.
class FakeSsdp {
 public:
  explicit FakeSsdp(std::function<std::vector<std::string>(int)> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback(0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSsdp() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  SocketAddressV4 addr() const { return {kLoopback, port_}; }
  std::vector<std::string> searches() const {
    const std::lock_guard lock(mutex_);
    return searches_;
  }

 private:
  void serve() {
    char buffer[2048];
    while (true) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) return;
      int count = 0;
      {
        const std::lock_guard lock(mutex_);
        searches_.emplace_back(buffer, static_cast<std::size_t>(got));
        count = static_cast<int>(searches_.size());
      }
      for (const auto& answer : answers_(count)) {
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  }

  std::function<std::vector<std::string>(int)> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> searches_;
};

std::string ssdp_answer(std::string_view location_line) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n" + std::string(location_line) +
         "\r\n\r\n";
}

TEST(UpnpDiscover, OnlyAnAnswerFromTheLocationsOwnPrivateHostIsTaken) {
  FakeSsdp ssdp([](int) {
    return std::vector<std::string>{
        ssdp_answer("LOCATION: http://127.0.0.2:5000/other-host.xml"),
        ssdp_answer("LOCATION: http://router.lan:5000/name.xml"),
        ssdp_answer("Location: http://10.0.0.1:5000/x.xml\r\nLocation: http://127.0.0.1:5000/second.xml"),
        ssdp_answer("no location here"),
        ssdp_answer("  location  :  http://127.0.0.1:5000/rootDesc.xml  "),
    };
  });
  const auto found = discover(kLoopback, ssdp.addr(), 2s);
  EXPECT_EQ(found, "http://127.0.0.1:5000/rootDesc.xml");
  const auto searches = ssdp.searches();
  ASSERT_GE(searches.size(), 1u);
  EXPECT_EQ(searches[0], search_request(kIgdTargetV1));
}

TEST(UpnpDiscover, TheResendIsAnsweredAndSilenceEndsAtTheDeadline) {
  // Answers only the third datagram: the first of the resend at a third of the search time.
  FakeSsdp late([](int count) {
    if (count != 3) return std::vector<std::string>{};
    return std::vector<std::string>{ssdp_answer("LOCATION: http://127.0.0.1:1/late.xml")};
  });
  EXPECT_EQ(discover(kLoopback, late.addr(), 900ms), "http://127.0.0.1:1/late.xml");
  const auto searches = late.searches();
  ASSERT_GE(searches.size(), 3u);
  EXPECT_EQ(searches[1], search_request(kIgdTargetV2));
  EXPECT_EQ(searches[2], search_request(kIgdTargetV1)) << "the resend repeats both targets";

  FakeSsdp silent([](int) { return std::vector<std::string>{}; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover(kLoopback, silent.addr(), 300ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(silent.searches().size(), 4u) << "two targets, sent twice";
}

}  // namespace
}  // namespace quillmere::upnp
