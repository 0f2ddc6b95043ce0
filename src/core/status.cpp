/*
 * Builds the relay, direct, rdp and files status messages from the server's current state, and
 * answers whether files, browsing and screen viewing are available. The rdp and files builders
 * read a watch and leave in the caller's `last` the value they reported. The checks read shared
 * state afresh on each call. Closing an RDP tunnel updates the log and emits an event that carries
 * the device's name or, failing that, its id.
 */
#include "core/status.hpp"

#include <algorithm>

#include "proto/pairing.hpp"

namespace quillmere::status {

message::Message relay_message(const identity::RelayKey& key) {
  message::Relay m;
  m.enabled = key.has_value();
  if (key) m.key = pairing::b64(*key);
  return m;
}

message::Message direct_message(const direct::DirectStatus& status) {
  // Null for any state but Open, so Off, Opening and Failed share the default message.
  const auto* open = std::get_if<direct::DirectStatus::Open>(&status.state);
  if (!open) return message::Direct{};
  return message::Direct{.enabled = true, .host = open->address.address.to_string(), .port = open->address.port};
}

message::Message rdp_message(rt::watch::Receiver<rdp::RdpNow>& now,
                             std::optional<message::RdpAvailability>& last) {
  // borrow_and_update also marks the value seen, so the receiver reports a change only after
  // another send.
  const message::RdpAvailability availability = now.borrow_and_update()->availability;
  last = availability;
  return message::Rdp{availability};
}

message::Message files_message(const rt::watch::Sender<server::FilesNow>& files,
                               std::optional<server::FilesNow>& last, const OfferedRoots& offered) {
  // Copied out once, so the message and `last` describe the same value even if the sender moves on
  // meanwhile.
  const server::FilesNow now = *files.borrow();
  return files_message_for(now, last, offered);
}

namespace {

std::optional<message::FilesAccess> access_of(settings::FileAccess mode) {
  switch (mode) {
    case settings::FileAccess::Off:
      return std::nullopt;
    case settings::FileAccess::Read:
      return message::FilesAccess::Read;
    case settings::FileAccess::Write:
      return message::FilesAccess::Write;
    case settings::FileAccess::Both:
      return message::FilesAccess::Both;
  }
  return std::nullopt;
}

// A receive folder is configured: without one, the server takes and offers no files.
bool has_receive_folder(const server::Shared& shared) { return shared.config.shared_folder.has_value(); }

}  // namespace

message::Message files_message_for(const server::FilesNow& now, std::optional<server::FilesNow>& last,
                                   const OfferedRoots& offered) {
  message::Files m;
  if (!now.off) {
    m.state = message::FilesAvailability::Ready;
    // `now.on` alone is not enough: with nothing offered, roots stay unset while resume and access
    // are still sent.
    if (now.on && offered) m.roots = *offered;
    m.resume = true;
    m.access = access_of(now.mode);
  }
  last = now;
  return m;
}

bool files_ready(server::Shared& shared) {
  return has_receive_folder(shared) && !shared.files_watch.borrow()->off;
}

bool browse_ready(server::Shared& shared) {
  if (!has_receive_folder(shared)) return false;
  // One borrow serves the three tests, so they judge a single value.
  const auto now = shared.files_watch.borrow();
  return !now->off && now->on && !now->roots.empty();
}

bool screen_view_allowed(server::Shared& shared) { return shared.store->lock()->settings().allow_screen_view; }

std::string device_name(server::Shared& shared, std::string_view device_id) {
  // The search runs on a local list, after the temporary from lock() is gone.
  const auto devices = shared.store->lock()->devices();
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const identity::PairedDevice& d) { return d.id == device_id; });
  return it == devices.end() ? std::string(device_id) : it->name;
}

void rdp_closed(server::Shared& shared, const std::optional<std::string>& device_id, server::ConnKind kind,
                rdp_log::TunnelBytes bytes, std::optional<std::uint64_t> entry) {
  // Comes before the device check, so a tunnel without a device id still gets its end time and
  // byte counts in the log.
  if (entry) shared.rdp_log->with([&](rdp_log::RdpLog& log) { log.close(*entry, unix_now(), bytes); });
  if (!device_id) return;
  shared.emit({server::ServerEvent::RdpClosed{*device_id, device_name(shared, *device_id), bytes.to_phone,
                                              bytes.to_pc, server::is_remote(kind)}});
}

}  // namespace quillmere::status
