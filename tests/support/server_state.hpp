#pragma once
// The shared state of one local server for unit tests of the modules that use it: a real Store in
// a temporary folder (over a fake keychain), the production server configuration for that folder
// without its router client (adjustable before the state is made), the server's shutdown watch
// and the receiving end of the relay confirm queue. Also a readable text of each server event. Header-only, so that only
// the core's tests build it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/state/identity.hpp"
#include "core/pairing/pairing_flow.hpp"
#include "core/pairing/pairing_state.hpp"
#include "proto/pairing.hpp"
#include "core/state/rdp_log.hpp"
#include "rt/broadcast.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"
#include "core/state/secret.hpp"
#include "core/service/server_start.hpp"
#include "platform/fakes/fake_keychain.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test {

// A phone for the server's tests: its id, name and the token it presents in hello.
struct Phone {
  std::string id;
  std::string name;
  pairing::Bytes32 token{};

  std::string token_text() const { return pairing::b64(token); }
};

// Phone number `n`: id "phone-n", name "폰 n", every token byte n.
inline Phone phone(std::uint8_t n) {
  Phone p{"phone-" + std::to_string(n), "폰 " + std::to_string(n), {}};
  p.token.fill(n);
  return p;
}

// The desktop's pairing dialogs, recorded: each call as a line ("show_code 폰 0123456789",
// "confirm 폰", "confirm_qr 폰 1234", "outdated 폰", "close_code"); a question waits until the
// test answers it.
class FakePairingUi final : public pairing_flow::PairingUi {
 public:
  void show_code(std::string_view name, std::string_view code) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show_code " + std::string(name) + " " + std::string(code));
    code_ = std::string(code);
  }
  void outdated_app(std::string_view name) override { note("outdated " + std::string(name)); }
  void close_code(bool completed) override {
    note("close_code");
    std::lock_guard lock(mutex_);
    last_close_completed_ = completed;
  }
  rt::oneshot::Receiver<bool> confirm(std::string_view name) override { return ask("confirm " + std::string(name)); }
  rt::oneshot::Receiver<bool> confirm_qr(std::string_view name, std::string_view code) override {
    return ask("confirm_qr " + std::string(name) + " " + std::string(code));
  }

  // Answers the open question; false when none is open or its asker is gone.
  bool answer(bool yes) {
    std::unique_lock lock(mutex_);
    if (!asked_) return false;
    auto asked = std::move(*asked_);
    asked_.reset();
    lock.unlock();
    return std::move(asked).send(yes).ok();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // What the last close_code was told; none before the first.
  std::optional<bool> last_close_completed() const {
    std::lock_guard lock(mutex_);
    return last_close_completed_;
  }
  // The 10 digits last shown.
  std::string code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }

 private:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  rt::oneshot::Receiver<bool> ask(std::string line) {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    asked_.emplace(std::move(tx));
    return std::move(rx);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string code_;
  std::optional<bool> last_close_completed_;
  std::optional<rt::oneshot::Sender<bool>> asked_;
};

class ServerState {
 public:
  using Adjust = std::function<void(server::ServerConfig&)>;

  explicit ServerState(const Adjust& adjust = {}, server::SessionParts parts = {}) {
    auto opened = identity::Store::open(dir(), keys_);
    if (!opened.ok()) throw std::runtime_error("the store did not open");
    store = std::make_shared<identity::SharedStore>(std::move(*opened));
    auto config = server::ServerConfig::production(dir());
    config.port_mapper.reset();  // no router client: unit tests send nothing beyond loopback
    if (adjust) adjust(config);
    auto tls = server::tls_acceptor(store->lock()->identity());
    if (!tls.ok()) throw std::runtime_error("no TLS acceptor: " + tls.error());
    auto [stop_sender, stop_receiver] = rt::watch::channel(false);
    shutdown.emplace(std::move(stop_sender));
    auto [confirm_sender, confirm_receiver] = rt::queue::unbounded<std::string>();
    confirms.emplace(std::move(confirm_receiver));
    auto gate = std::make_shared<pairing_state::PairingGate>(config.pairing_failures);
    using Log = server::Locked<rdp_log::RdpLog>;
    auto rdp_log = std::make_shared<Log>(rdp_log::RdpLog::open(config.dir));
    auto remote_log =
        std::make_shared<Log>(rdp_log::RdpLog::open_file(config.dir, rdp_log::kRemoteFileName, rdp_log::kRemoteLimit));
    shared = server::Shared::create(server::SharedInit{std::move(config), store, std::move(gate), std::move(*tls),
                                                       "테스트 PC", std::move(stop_receiver),
                                                       std::move(confirm_sender), std::move(rdp_log),
                                                       std::move(remote_log), ui,
                                                       std::make_shared<const server::SessionParts>(std::move(parts))});
  }

  std::filesystem::path dir() const { return temp_.path() / "settings"; }

  void edit_settings(const std::function<void(settings::Settings&)>& edit) {
    auto s = store->lock();
    settings::Settings changed = s->settings();
    edit(changed);
    if (!s->save_settings(changed).ok()) throw std::runtime_error("settings not saved");
  }

  // Pairs a phone that presents its token in hello.
  void pair(const Phone& phone) {
    identity::PairedDevice device;
    device.id = phone.id;
    device.name = phone.name;
    device.token_hash = pairing::token_hash(phone.token);
    if (!store->lock()->add_device(std::move(device)).ok()) throw std::runtime_error("not paired");
  }

  void pair(std::string id, std::string name) {
    identity::PairedDevice device;
    device.id = std::move(id);
    device.name = std::move(name);
    if (!store->lock()->add_device(std::move(device)).ok()) throw std::runtime_error("not paired");
  }

  std::vector<rdp_log::RdpAccess> remote_entries() {
    return shared->remote_log->with([](rdp_log::RdpLog& log) { return log.entries(); });
  }
  std::vector<rdp_log::RdpAccess> rdp_entries() {
    return shared->rdp_log->with([](rdp_log::RdpLog& log) { return log.entries(); });
  }

 private:
  TempDir temp_{"server"};
  std::shared_ptr<secret::KeyCache> keys_ =
      std::make_shared<secret::KeyCache>(std::make_shared<keychain::FakeKeychain>());

 public:
  // The sending side of the server's shutdown watch (a test may hand it to a ServerHandle).
  std::optional<rt::watch::Sender<bool>> shutdown;
  std::shared_ptr<identity::SharedStore> store;
  std::optional<rt::queue::Receiver<std::string>> confirms;
  std::shared_ptr<FakePairingUi> ui = std::make_shared<FakePairingUi>();
  std::shared_ptr<server::Shared> shared;
};

// "Connected A 폰A", "Replaced A B", "RdpClosed A 폰A 10/20 remote", "FileTaken A a.txt local",
// ...; "other" for the kinds no test looks into.
struct DescribeEvent {
  using E = server::ServerEvent;
  std::string operator()(const E::Connected& e) const { return "Connected " + e.device_id + " " + e.device_name; }
  std::string operator()(const E::Disconnected& e) const { return "Disconnected " + e.device_id; }
  std::string operator()(const E::Replaced& e) const { return "Replaced " + e.previous_id + " " + e.device_id; }
  std::string operator()(const E::RemoteConnected& e) const {
    return "RemoteConnected " + e.device_id + " " + e.device_name;
  }
  std::string operator()(const E::RdpClosed& e) const {
    return "RdpClosed " + e.device_id + " " + e.device_name + " " + std::to_string(e.to_phone) + "/" +
           std::to_string(e.to_pc) + (e.remote ? " remote" : " local");
  }
  std::string operator()(const E::ViewStarted& e) const { return "ViewStarted " + e.device_id; }
  std::string operator()(const E::ViewStopped& e) const { return "ViewStopped " + e.device_id; }
  std::string operator()(const E::RdpOpened& e) const {
    return "RdpOpened " + e.device_id + " " + e.device_name + (e.remote ? " remote" : " local");
  }
  std::string operator()(const E::FileReceived& e) const {
    return "FileReceived " + e.device_id + " " + e.file_name + (e.remote ? " remote" : " local");
  }
  std::string operator()(const E::FileTaken& e) const {
    return "FileTaken " + e.device_id + " " + e.file_name + (e.remote ? " remote" : " local");
  }
  std::string operator()(const auto&) const { return "other"; }
};

// The events the receiver has not taken yet, described.
inline std::vector<std::string> take_events(rt::broadcast::Receiver<server::ServerEvent>& events) {
  std::vector<std::string> out;
  for (auto e = events.try_recv(); e.ok(); e = events.try_recv()) out.push_back(std::visit(DescribeEvent{}, e->kind));
  return out;
}

}  // namespace quillmere::test
