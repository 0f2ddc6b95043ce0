#pragma once
// For tests that run the real service: ports free on 127.0.0.1, found by binding port 0, and a
// service configuration that stays on loopback (one free port, no router mapping, no relay link,
// the key kept by a fake keychain).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/service/service.hpp"
#include "platform/fakes/fake_keychain.hpp"

namespace quillmere::test {

template <class Protocol>
std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  typename Protocol::socket socket(io, typename Protocol::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

inline service::ServiceConfig loopback_service(const std::filesystem::path& settings_dir) {
  service::ServiceConfig config;
  config.server = server_config::ServerConfig::production(settings_dir);
  config.server.bind_address = boost::asio::ip::make_address("127.0.0.1");
  config.server.ports = {free_loopback_port<boost::asio::ip::tcp>()};
  config.server.port_mapper.reset();
  config.server.relay.reset();
  config.backoff = {std::chrono::milliseconds(20)};
  config.discovery_port = free_loopback_port<boost::asio::ip::udp>();
  config.keys = std::make_shared<secret::KeyCache>(std::make_shared<keychain::FakeKeychain>());
  return config;
}

}  // namespace quillmere::test
