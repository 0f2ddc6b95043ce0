// Adapters from getifaddrs: each IPv4 or IPv6 address is paired with the hardware address of
// its interface (the AF_PACKET entry of the same name). Datagrams go out through a UDP socket
// bound to the adapter address with broadcasts allowed, made for each send.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/lan_host.hpp"

namespace quillmere::lan_host {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Reads errno, so it has to be called straight after the call that failed, before another one can
// change it.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::uint8_t prefix_bits(std::span<const std::uint8_t> mask) {
  int bits = 0;
  for (std::uint8_t byte : mask) bits += std::countl_one(byte);
  return static_cast<std::uint8_t>(bits);
}

// Interface name to hardware address, for the interfaces whose address has six bytes.
std::map<std::string, Mac> hardware_addresses(const ifaddrs* list) {
  std::map<std::string, Mac> macs;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may report an interface without an address, so the pointer is tested before its
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Mac holds six bytes. An interface with a hardware address of another length gets no entry
    // here, and adapters() then leaves out its IP addresses too.
    if (link->sll_halen != 6) continue;
    Mac mac{};
    std::memcpy(mac.data(), link->sll_addr, mac.size());
    macs.emplace(entry->ifa_name, mac);
  }
  return macs;
}

struct SocketCloser {
  int fd;
  ~SocketCloser() { close(fd); }
};

class IfaddrsLanHost final : public LanHost {
 public:
  // Walks the list twice: first for the hardware addresses, then for the IP addresses, so the
  // order of the entries does not matter. An interface with several addresses yields one Adapter
  // for each. A failing getifaddrs gives an empty vector, the same as a host without adapters.
  std::vector<Adapter> adapters() override {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    const std::map<std::string, Mac> macs = hardware_addresses(list.get());
    std::vector<Adapter> out;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
      // An alias ("eth0:1") shares its interface's hardware address.
      std::string name = entry->ifa_name;
      // Without a colon find() returns npos, and substr() then keeps the whole name.
      name = name.substr(0, name.find(':'));
      const auto mac = macs.find(name);
      if (mac == macs.end()) continue;
      Adapter adapter;
      adapter.mac = mac->second;
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        adapter.kind = kIpv4Adapter;
        std::memcpy(adapter.ipv4.data(), &address->sin_addr, adapter.ipv4.size());
        adapter.prefix_bits = prefix_bits(
            {reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), sizeof(mask->sin_addr)});
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        // For IPv6 just the kind, the hardware address and the prefix length are filled in; the
        // address itself is not copied.
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        adapter.kind = kIpv6Adapter;
        adapter.prefix_bits = prefix_bits(
            {reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), sizeof(mask->sin6_addr)});
      } else {
        continue;
      }
      out.push_back(adapter);
    }
    return out;
  }

  Status<std::string> send_datagram(const Ipv4& from, const Endpoint& to,
                                    std::span<const std::uint8_t> bytes) override {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(system_error("socket"));
    // Closes the socket on every return below. The error text is built before this destructor
    // runs, so close() cannot disturb the errno it reports.
    const SocketCloser closer{fd};
    const int on = 1;
    // Without this option Linux refuses a send to a broadcast address with EACCES.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return Err(system_error("SO_BROADCAST"));
    }
    // The port stays zero, so the kernel picks a free one; binding fixes just the source address.
    // Address bytes are copied as they are, already in network order, while the remote port needs
    // htons.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, from.data(), from.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return Err(system_error("bind"));
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(to.port);
    std::memcpy(&remote.sin_addr, to.address.data(), to.address.size());
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (sent < 0) return Err(system_error("sendto"));
    if (static_cast<std::size_t>(sent) != bytes.size()) return Err(std::string("sendto: short send"));
    return Unit{};
  }
};

}  // namespace

std::shared_ptr<LanHost> LanHost::create() { return std::make_shared<IfaddrsLanHost>(); }

}  // namespace quillmere::lan_host
