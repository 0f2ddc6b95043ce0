#include "platform/fakes/fake_lan_host.hpp"

#include <algorithm>

namespace quillmere::lan_host {

std::vector<Adapter> FakeLanHost::adapters() {
  const std::lock_guard lock(mutex_);
  return adapters_;
}

Status<std::string> FakeLanHost::send_datagram(const Ipv4& from, const Endpoint& to,
                                               std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  const auto failure = std::find_if(failures_.begin(), failures_.end(),
                                    [&](const auto& f) { return f.first == from && f.second != 0; });
  if (failure != failures_.end()) {
    if (failure->second > 0) --failure->second;
    return Err(std::string("network is unreachable"));
  }
  sent_.push_back({from, to, {bytes.begin(), bytes.end()}});
  return Unit{};
}

void FakeLanHost::fail_sends_from(const Ipv4& from) {
  const std::lock_guard lock(mutex_);
  failures_.emplace_back(from, -1);
}

void FakeLanHost::fail_first_sends_from(const Ipv4& from, int count) {
  const std::lock_guard lock(mutex_);
  failures_.emplace_back(from, count);
}

std::vector<FakeLanHost::Sent> FakeLanHost::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace quillmere::lan_host
