#pragma once
// Adapters for tests: a fixed adapter list, a record of every datagram sent, and sends that
// fail for chosen source addresses.

#include <mutex>
#include <set>
#include <vector>

#include "platform/lan_host.hpp"

namespace quillmere::lan_host {

class FakeLanHost final : public LanHost {
 public:
  struct Sent {
    Ipv4 from{};
    Endpoint to;
    std::vector<std::uint8_t> bytes;
  };

  explicit FakeLanHost(std::vector<Adapter> adapters) : adapters_(std::move(adapters)) {}

  std::vector<Adapter> adapters() override;
  Status<std::string> send_datagram(const Ipv4& from, const Endpoint& to,
                                    std::span<const std::uint8_t> bytes) override;

  // Every later send from `from` fails; a failed send is not recorded.
  void fail_sends_from(const Ipv4& from);
  // Only the first `count` later sends from `from` fail.
  void fail_first_sends_from(const Ipv4& from, int count);

  std::vector<Sent> sent() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Adapter> adapters_;
  std::vector<Sent> sent_;
  std::vector<std::pair<Ipv4, int>> failures_;  // source address, sends left to fail (-1: all)
};

}  // namespace quillmere::lan_host
