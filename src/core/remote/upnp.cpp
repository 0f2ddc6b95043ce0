#include "core/remote/upnp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "net/net.hpp"

namespace quillmere::upnp {

using namespace upnp_text;

namespace {

using Clock = std::chrono::steady_clock;
using direct::DirectProblem;

constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::chrono::milliseconds kMinSearchWait{1};
constexpr std::uint8_t kSearchTtl = 2;
// 1.1.1.1:80, only connected to (UDP) so the system picks the route; nothing is sent.
constexpr std::uint32_t kRouteProbeHost = 0x01010101;
constexpr std::uint16_t kRouteProbePort = 80;

using fd::Fd;

sockaddr_in to_sockaddr(const asio::ip::address_v4& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.to_uint());
  return sa;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// A zero time-out would mean "wait forever" to the socket layer: refused, as a failure.
bool set_timeout(int fd, int option, std::chrono::nanoseconds d) {
  const timeval tv = to_timeval(d);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return false;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string error_text(int error) { return std::system_category().message(error); }

GatewayError io_error(int error) { return GatewayError{GatewayError::Io{error_text(error)}}; }

GatewayError malformed() { return GatewayError{GatewayError::Malformed{}}; }

std::string dotted(const SocketAddressV4& a) { return fmt::format("{}:{}", a.address.to_string(), a.port); }

void send_search(int fd, const SocketAddressV4& ssdp) {
  const sockaddr_in to = to_sockaddr(ssdp.address, ssdp.port);
  for (const std::string_view target : {kIgdTargetV1, kIgdTargetV2}) {
    const std::string request = search_request(target);
    // A failed send is ignored: the resend or another answer may still come.
    (void)sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// Connects `fd` to `to` within `timeout`.
int connect_within(int fd, const sockaddr_in& to, std::chrono::nanoseconds timeout) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const int ready = poll(&p, 1, static_cast<int>(ms));
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  if (fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

}  // namespace

GatewayError soap_failure(std::uint16_t status, std::string_view body) {
  if (const auto code_text = tag(body, "errorCode")) {
    if (const auto code = parse_u16(*code_text)) return GatewayError{GatewayError::Upnp{*code}};
  }
  return GatewayError{GatewayError::Status{status}};
}

// ---- Blocking socket operations ----

std::optional<std::string> discover(const asio::ip::address_v4& local, const SocketAddressV4& ssdp,
                                    std::chrono::nanoseconds search_time) {
  const Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::nullopt;
  const sockaddr_in bound = to_sockaddr(local, 0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) return std::nullopt;
  const in_addr interface_address = bound.sin_addr;
  (void)setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
  const unsigned char ttl = kSearchTtl;
  (void)setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  send_search(fd.get(), ssdp);

  const auto start = Clock::now();
  const auto deadline = start + search_time;
  std::optional<Clock::time_point> resend = start + search_time / 3;
  std::array<char, kMaxDatagramBytes> buffer{};
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    if (resend && now >= *resend) {
      send_search(fd.get(), ssdp);
      resend.reset();
    }
    now = Clock::now();
    const auto until = resend ? std::min(deadline, *resend) : deadline;
    std::chrono::nanoseconds wait = until - now;
    if (wait <= kMinSearchWait) wait = kMinSearchWait;
    if (!set_timeout(fd.get(), SO_RCVTIMEO, wait)) return std::nullopt;
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t got = recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0) {
      if (errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT ||
          errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    const auto length = std::min(static_cast<std::size_t>(got), buffer.size());
    const std::string text = decode_lossy(std::string_view(buffer.data(), length));
    const auto location = location_of(text);
    if (!location) continue;
    const auto url = parse_http_url(*location);
    if (!url || sender.sin_family != AF_INET) continue;
    const asio::ip::address_v4 from(ntohl(sender.sin_addr.s_addr));
    if (from == url->host && net::is_private(asio::ip::address(from))) return location;
  }
}

std::optional<asio::ip::address_v4> default_local_ip() {
  const Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::nullopt;
  const sockaddr_in any = to_sockaddr(asio::ip::address_v4::any(), 0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const sockaddr_in probe = to_sockaddr(asio::ip::address_v4(kRouteProbeHost), kRouteProbePort);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &length) != 0 || mine.sin_family != AF_INET) {
    return std::nullopt;
  }
  const asio::ip::address_v4 address(ntohl(mine.sin_addr.s_addr));
  if (address.is_unspecified() || address.is_loopback()) return std::nullopt;
  return address;
}

Result<HttpAnswer, GatewayError> http(const SocketAddressV4& server, std::string_view request,
                                      std::chrono::nanoseconds timeout) {
  const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Err(io_error(errno));
  if (const int error = connect_within(fd.get(), to_sockaddr(server.address, server.port), timeout)) {
    return Err(io_error(error));
  }
  if (!set_timeout(fd.get(), SO_RCVTIMEO, timeout) || !set_timeout(fd.get(), SO_SNDTIMEO, timeout)) {
    return Err(io_error(errno == 0 ? EINVAL : errno));
  }
  while (!request.empty()) {
    const ssize_t sent = send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) return Err(io_error(errno));
    request.remove_prefix(static_cast<std::size_t>(sent));
  }

  // Collecting never fails the exchange: whatever came is parsed.
  std::string collected;
  const auto deadline = Clock::now() + 2 * timeout;
  std::array<char, kReadBytes> buffer{};
  while (collected.size() < kMaxAnswerBytes) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (!set_timeout(fd.get(), SO_RCVTIMEO, std::min<std::chrono::nanoseconds>(timeout, left))) break;
    const ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    const auto keep = std::min(static_cast<std::size_t>(got), kMaxAnswerBytes - collected.size());
    collected.append(buffer.data(), keep);
  }
  auto answer = read_http_answer(collected);
  if (!answer) return Err(malformed());
  return std::move(*answer);
}

// ---- Gateway ----

Result<Gateway, GatewayError> Gateway::from_location(std::string_view location, std::chrono::nanoseconds timeout) {
  const auto url = parse_http_url(location);
  if (!url) return Err(malformed());
  const SocketAddressV4 addr{url->host, url->port};
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", url->path, dotted(addr));
  auto answer = http(addr, request, timeout);
  if (!answer) return Err(answer.error());
  if (answer->status != 200) return Err(GatewayError{GatewayError::Status{answer->status}});
  const auto service = find_wan_service(answer->body);
  if (!service) return Err(malformed());
  std::string control;
  const std::string& given = service->control_url;
  if (given.size() >= 7 && given.starts_with("http://")) {
    const auto control_url = parse_http_url(given);
    if (!control_url || control_url->host != url->host || control_url->port != url->port) return Err(malformed());
    control = control_url->path;
  } else if (given.starts_with('/')) {
    control = given;
  } else {
    control = "/" + given;
  }
  return Gateway{std::move(control), service->service_type, timeout, addr};
}

std::string Gateway::soap_request(std::string_view action, std::string_view arguments) const {
  const std::string body = fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body><u:{} xmlns:u=\"{}\">{}"
      "</u:{}></s:Body></s:Envelope>",
      kSoapEnvelope, kSoapEncoding, action, service, arguments, action);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"{}#{}\"\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      control, dotted(addr), service, action, body.size(), body);
}

Result<std::string, GatewayError> Gateway::soap(std::string_view action, std::string_view arguments) const {
  const std::string request = soap_request(action, arguments);
  auto answer = http(addr, request, timeout);
  if (!answer) return Err(answer.error());
  if (answer->status == 200) return std::move(answer->body);
  return Err(soap_failure(answer->status, answer->body));
}

Status<GatewayError> Gateway::add_port(std::uint16_t external_port, const SocketAddressV4& internal,
                                       std::uint32_t lease_seconds) const {
  const std::string arguments = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>TCP</NewProtocol>"
      "<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>{}</NewPortMappingDescription><NewLeaseDuration>{}</NewLeaseDuration>",
      external_port, internal.port, internal.address.to_string(), kMappingDescription, lease_seconds);
  const auto answer = soap("AddPortMapping", arguments);
  if (!answer) return Err(answer.error());
  return Unit{};
}

Status<GatewayError> Gateway::delete_port(std::uint16_t external_port) const {
  const std::string arguments = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>TCP</NewProtocol>",
      external_port);
  const auto answer = soap("DeletePortMapping", arguments);
  if (!answer) return Err(answer.error());
  return Unit{};
}

Result<asio::ip::address_v4, GatewayError> Gateway::external_ip() const {
  const auto answer = soap("GetExternalIPAddress", "");
  if (!answer) return Err(answer.error());
  const auto text = tag(*answer, "NewExternalIPAddress");
  if (!text) return Err(malformed());
  const auto address = parse_ipv4(*text);
  if (!address) return Err(malformed());
  return *address;
}

// ---- UpnpMapper ----

namespace {

bool is_upnp(const GatewayError& error, std::uint16_t code) {
  const auto* upnp = std::get_if<GatewayError::Upnp>(&error.error);
  return upnp && upnp->code == code;
}

}  // namespace

UpnpMapper::UpnpMapper(SocketAddressV4 ssdp, std::optional<asio::ip::address_v4> local_ip,
                       std::chrono::nanoseconds search_timeout, std::chrono::nanoseconds gateway_timeout)
    : search_timeout_(search_timeout), gateway_timeout_(gateway_timeout), ssdp_(ssdp), local_ip_(local_ip) {}

Result<SocketAddressV4, DirectProblem> UpnpMapper::open_on(Gateway gateway, const asio::ip::address_v4& local,
                                                           std::uint16_t local_port, std::uint16_t first_external) {
  const auto external = gateway.external_ip();
  if (!external) return Err(DirectProblem::Refused);
  if (!is_public(*external)) return Err(DirectProblem::NotPublic);
  const SocketAddressV4 internal{local, local_port};
  for (int i = 0; i < kExternalPortTries && first_external + i <= 65'535; ++i) {
    const auto port = static_cast<std::uint16_t>(first_external + i);
    bool permanent = false;
    auto added = gateway.add_port(port, internal, kLeaseSeconds);
    if (!added && is_upnp(added.error(), kOnlyPermanentLeaseCode)) {
      permanent = true;
      added = gateway.add_port(port, internal, kPermanentLease);
    }
    if (added) {
      const std::lock_guard lock(mutex_);
      cache_ = Mapping{std::move(gateway), port, permanent};
      return SocketAddressV4{*external, port};
    }
    if (!is_upnp(added.error(), kPortTakenCode)) return Err(DirectProblem::Refused);
  }
  return Err(DirectProblem::Refused);
}

Result<SocketAddressV4, DirectProblem> UpnpMapper::open(std::uint16_t local_port) {
  remove_leftover();
  const auto local = local_ip_ ? local_ip_ : default_local_ip();
  if (!local) return Err(DirectProblem::NoGateway);
  std::optional<Mapping> cached;
  {
    const std::lock_guard lock(mutex_);
    cached = cache_;
  }
  if (cached) {
    auto again = open_on(cached->gateway, *local, local_port, cached->external_port);
    if (again || again.error() != DirectProblem::Refused) return again;
  }
  const auto location = discover(*local, ssdp_, search_timeout_);
  if (!location) return Err(DirectProblem::NoGateway);
  auto found = Gateway::from_location(*location, gateway_timeout_);
  if (!found) return Err(DirectProblem::NoGateway);
  const std::uint16_t first = cached && cached->gateway == *found ? cached->external_port : local_port;
  return open_on(std::move(*found), *local, local_port, first);
}

void UpnpMapper::close() {
  std::optional<Mapping> held;
  {
    const std::lock_guard lock(mutex_);
    held.swap(cache_);
  }
  if (!held) return;
  const auto deleted = held->gateway.delete_port(held->external_port);
  // A lease of 0 never runs out: keep it, to remove it at the next open.
  if (!deleted && held->permanent) {
    const std::lock_guard lock(mutex_);
    leftover_ = std::move(held);
  }
}

void UpnpMapper::remove_leftover() {
  std::optional<Mapping> left;
  {
    const std::lock_guard lock(mutex_);
    left.swap(leftover_);
  }
  if (!left || left->gateway.delete_port(left->external_port)) return;
  const std::lock_guard lock(mutex_);
  if (!leftover_) leftover_ = std::move(left);
}

std::optional<asio::ip::address_v4> UpnpMapper::gateway() const {
  const std::lock_guard lock(mutex_);
  if (!cache_) return std::nullopt;
  return cache_->gateway.addr.address;
}

std::optional<UpnpMapper::Mapping> UpnpMapper::leftover() const {
  const std::lock_guard lock(mutex_);
  return leftover_;
}

}  // namespace quillmere::upnp
