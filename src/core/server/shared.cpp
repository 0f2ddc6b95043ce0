#include "core/server/shared.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <spdlog/logger.h>

#include "core/state/identity.hpp"
#include "core/state/rdp_log.hpp"

namespace quillmere::server {

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- Shared -----------------------------------------------------------------------------

std::shared_ptr<Shared> Shared::create(SharedInit init) {
  return std::shared_ptr<Shared>(new Shared(std::move(init)));
}

Shared::Shared(SharedInit init)
    : config(std::move(init.config)),
      store(std::move(init.store)),
      gate(std::move(init.gate)),
      pairing_ui(std::move(init.pairing_ui)),
      session_parts(std::move(init.session_parts)),
      tls(std::move(init.tls)),
      pc_name(std::move(init.pc_name)),
      shutdown(std::move(init.shutdown)),
      events(rt::broadcast::channel<ServerEvent>(kEventCapacity).first),
      relay_status(rt::watch::channel(relay::RelayStatus::Off).first),
      direct_status(rt::watch::channel(direct::DirectStatus{direct::DirectStatus::Off{}}).first),
      confirms(std::move(init.confirms)),
      rdp_watch(rt::watch::channel(rdp_now(config, *store)).first),
      files_watch(rt::watch::channel(files_now(config, *store)).first),
      rdp_log(std::move(init.rdp_log)),
      remote_log(std::move(init.remote_log)) {}

void Shared::activate(std::uint64_t session_id, std::string_view device_id, std::string_view device_name,
                      rt::queue::Sender<message::ByeReason> bye, bool remote) {
  std::optional<std::uint64_t> entry;
  if (remote) entry = remote_log->with([&](rdp_log::RdpLog& log) { return log.begin(device_name, true, unix_now()); });

  std::optional<Active> previous = active_.with([&](std::optional<Active>& slot) {
    return std::exchange(slot, Active{entry, std::string(device_id), std::move(bye), session_id, remote});
  });

  if (!previous) {
    emit({ServerEvent::Connected{std::string(device_id), std::string(device_name)}});
  } else {
    close_remote_entry(previous->log_entry);
    (void)previous->bye.try_send(message::ByeReason::Replaced);
    emit({ServerEvent::Replaced{std::move(previous->device_id), std::string(device_id)}});
    previous.reset();
  }
  if (remote) emit({ServerEvent::RemoteConnected{std::string(device_id), std::string(device_name)}});
}

void Shared::deactivate(std::uint64_t session_id) {
  std::optional<Active> ended = active_.with([&](std::optional<Active>& slot) -> std::optional<Active> {
    if (!slot || slot->session_id != session_id) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
  if (!ended) return;
  close_remote_entry(ended->log_entry);
  emit({ServerEvent::Disconnected{std::move(ended->device_id)}});
}

bool Shared::disconnect_device(std::string_view device_id, message::ByeReason reason) {
  std::optional<Active> ended = active_.with([&](std::optional<Active>& slot) -> std::optional<Active> {
    if (!slot || slot->device_id != device_id) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
  if (!ended) return false;
  close_remote_entry(ended->log_entry);
  (void)ended->bye.try_send(reason);
  emit({ServerEvent::Disconnected{std::move(ended->device_id)}});
  return true;
}

void Shared::close_remote_entry(std::optional<std::uint64_t> entry) {
  if (!entry) return;
  remote_log->with([&](rdp_log::RdpLog& log) { log.close(*entry, unix_now()); });
}

void Shared::refuse_remote(std::optional<std::string_view> device_id, std::string_view reason) {
  std::string name(kUnknownPhone);
  std::optional<std::string> known_id;
  if (device_id) {
    const auto devices = store->lock()->devices();
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const identity::PairedDevice& d) { return d.id == *device_id; });
    if (it != devices.end()) {
      name = it->name;
      known_id = it->id;
    }
  }
  remote_log->with([&](rdp_log::RdpLog& log) {
    log.note(name, std::move(known_id), std::string(reason), std::nullopt, unix_now());
  });
}

void Shared::log_remote_event(std::string_view device_name, std::string_view device_id, std::string_view event) {
  remote_log->with([&](rdp_log::RdpLog& log) {
    log.note(device_name, std::string(device_id), std::nullopt, std::string(event), unix_now());
  });
}

void Shared::note_remote_action(std::uint64_t session_id, std::string_view action) {
  const std::optional<std::uint64_t> entry = active_.with([&](std::optional<Active>& slot) {
    return slot && slot->session_id == session_id ? slot->log_entry : std::nullopt;
  });
  if (!entry) return;
  remote_log->with([&](rdp_log::RdpLog& log) { log.note_action(*entry, action); });
}

void Shared::emit(ServerEvent event) const { events.send(std::move(event)); }

void Shared::log_refusal(spdlog::logger& to, std::string_view reason, std::string_view line) {
  const auto now = rt::repeat_log::Clock::now();
  const std::optional<std::uint32_t> due = refusals_.with([&](auto& gates) {
    auto it = gates.find(reason);
    if (it == gates.end()) it = gates.emplace(std::string(reason), rt::repeat_log::RepeatLog(kRefusalQuiet)).first;
    return it->second.failed(now, reason);
  });
  if (due) to.info("{}{}", line, rt::repeat_log::left_out_tail(*due));
}

void Shared::refresh_files() { files_watch.send(files_now(config, *store)); }

std::optional<std::string> Shared::active_device() {
  return active_.with([](std::optional<Active>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    return slot->device_id;
  });
}

bool Shared::active_remote() {
  return active_.with([](std::optional<Active>& slot) { return slot && slot->remote; });
}

// ---- Watched values ---------------------------------------------------------------------

rdp::RdpNow rdp_now(const ServerConfig& config, identity::SharedStore& store) {
  const bool allowed = store.lock()->settings().allow_rdp;
  const std::optional<rdp::RdpFacts> facts =
      config.rdp ? std::optional<rdp::RdpFacts>(config.rdp->facts()) : std::nullopt;
  using message::RdpAvailability;
  RdpAvailability availability = RdpAvailability::Off;
  if (allowed) {
    if (!facts || !facts->offered) {
      availability = RdpAvailability::Unsupported;
    } else {
      availability = facts->enabled ? RdpAvailability::Ready : RdpAvailability::Disabled;
    }
  }
  return rdp::RdpNow{facts ? facts->port : std::uint16_t{0}, availability};
}

FilesNow files_now(const ServerConfig& config, identity::SharedStore& store) {
  const settings::Settings s = store.lock()->settings();
  const settings::FileAccess mode = s.effective_file_access();
  std::vector<files::Root> roots = config.browse_roots;
  std::vector<files::Root> custom = files::custom_roots(s.browse_folders);
  roots.insert(roots.end(), std::make_move_iterator(custom.begin()), std::make_move_iterator(custom.end()));
  if (config.browse_gate) roots = files::offered_roots(std::move(roots), *config.browse_gate);
  const bool off = mode == settings::FileAccess::Off;
  return FilesNow{std::move(roots), off, !off, mode};
}

}  // namespace quillmere::server
