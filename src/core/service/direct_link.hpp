#pragma once
// The direct-connection task: keeps a router port mapping in place while the settings allow
// direct connections, renews it, retries after failures, removes it when they no longer do or
// the server stops, and publishes its state (DirectStatus) with the router's local address.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/remote/direct.hpp"

namespace quillmere::server {
class Shared;
}

namespace quillmere::direct_link {

namespace asio = boost::asio;

// Renewal failures in a row that keep the status Open; the next one publishes Failed.
inline constexpr std::uint32_t kRenewalFailuresKept = 2;
// After a kept renewal failure the next try comes after the retry interval divided by this.
inline constexpr int kRenewalRetryDivisor = 5;

// Runs until the server's shutdown watch changes or the direct-flag watch closes; ends with
// the status Off and the mapping removed.
asio::awaitable<void> run(std::shared_ptr<server::Shared> shared, std::shared_ptr<direct::PortMapper> mapper,
                          std::uint16_t port);

// Runs the mapper's close() on the blocking pool and waits for it; a failure is ignored.
asio::awaitable<void> close(std::shared_ptr<direct::PortMapper> mapper);

// Publishes `status`: the router address is emptied first unless it is Open; a change sends
// DirectStatusChanged.
void set(server::Shared& shared, const direct::DirectStatus& status);

}  // namespace quillmere::direct_link
