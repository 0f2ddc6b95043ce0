#include "core/session/status.hpp"

#include <algorithm>

#include "core/session/lan.hpp"
#include "proto/pairing.hpp"

namespace quillmere::status {

message::Message relay_message(const identity::RelayKey& key) {
  message::Relay m;
  m.enabled = key.has_value();
  if (key) m.key = pairing::b64(*key);
  return m;
}

message::Message direct_message(const direct::DirectStatus& status) {
  const auto* open = std::get_if<direct::DirectStatus::Open>(&status.state);
  if (!open) return message::Direct{};
  return message::Direct{.enabled = true, .host = open->address.address.to_string(), .port = open->address.port};
}

message::Message rdp_message(rt::watch::Receiver<rdp::RdpNow>& now,
                             std::optional<message::RdpAvailability>& last) {
  const message::RdpAvailability availability = now.borrow_and_update()->availability;
  last = availability;
  return message::Rdp{availability};
}

message::Message files_message(const rt::watch::Sender<server::FilesNow>& files,
                               std::optional<server::FilesNow>& last, const OfferedRoots& offered) {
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
  const auto now = shared.files_watch.borrow();
  return !now->off && now->on && !now->roots.empty();
}

bool screen_view_allowed(server::Shared& shared) { return shared.store->lock()->settings().allow_screen_view; }

std::vector<std::string> features(const server_config::ServerConfig& config) {
  std::vector<std::string> words;
  if (config.screen) {
    words.emplace_back("cursor_view");
    words.emplace_back("view_fit");
    if (config.video) words.emplace_back("view_h264");
  }
  if (config.input) {
    words.emplace_back("input");
    if (config.input->can_open_url()) words.emplace_back("open_app");
  }
  if (config.power) words.emplace_back("power");
  if (config.lan) words.emplace_back("wake");
  return words;
}

message::Welcome welcome(server::Shared& shared) {
  message::Welcome welcome;
  welcome.pc_id = shared.store->lock()->identity().pc_id;
  welcome.name = shared.pc_name;
  welcome.os = message::kThisOs;
  welcome.features = features(shared.config);
  welcome.bt_address = shared.config.bt_address;
  if (shared.config.lan) welcome.macs = lan::welcome_macs(shared.config.lan->adapters());
  return welcome;
}

std::string device_name(server::Shared& shared, std::string_view device_id) {
  const auto devices = shared.store->lock()->devices();
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const identity::PairedDevice& d) { return d.id == device_id; });
  return it == devices.end() ? std::string(device_id) : it->name;
}

void rdp_closed(server::Shared& shared, const std::optional<std::string>& device_id, server::ConnKind kind,
                rdp_log::TunnelBytes bytes, std::optional<std::uint64_t> entry) {
  if (entry) shared.rdp_log->with([&](rdp_log::RdpLog& log) { log.close(*entry, unix_now(), bytes); });
  if (!device_id) return;
  shared.emit({server::ServerEvent::RdpClosed{*device_id, device_name(shared, *device_id), bytes.to_phone,
                                              bytes.to_pc, server::is_remote(kind)}});
}

std::optional<message::RdpRefusal> refusal_of(message::RdpAvailability availability) {
  switch (availability) {
    case message::RdpAvailability::Ready:
      return std::nullopt;
    case message::RdpAvailability::Off:
      return message::RdpRefusal::Off;
    case message::RdpAvailability::Unsupported:
      return message::RdpRefusal::Unsupported;
    case message::RdpAvailability::Disabled:
      return message::RdpRefusal::Disabled;
  }
  return std::nullopt;
}

std::optional<message::RdpRefusal> rdp_open(server::Shared& shared, rdp_channel::Channel* channel,
                                            std::uint64_t id) {
  using message::RdpRefusal;
  const auto now = rdp::OpenWindow::Clock::now();
  const std::uint32_t limit = shared.config.rdp_opens_per_minute;
  if (!shared.rdp_window.with([&](rdp::OpenWindow& w) { return w.allow(now, limit); })) return RdpRefusal::TooMany;
  if (channel && !channel->idle()) return RdpRefusal::Busy;
  const rdp::RdpNow rdp = *shared.rdp_watch.borrow();
  if (const auto refusal = refusal_of(rdp.availability)) return refusal;
  if (!channel) return RdpRefusal::Unsupported;
  channel->connect(id, rdp.port, std::chrono::duration_cast<rdp_channel::Duration>(shared.config.rdp_connect));
  return std::nullopt;
}

void apply_input(input::InputSink& sink, const message::Message& m) {
  using namespace message;
  const auto action = [](InputAction a) { return static_cast<std::uint8_t>(a); };
  if (const auto* i = std::get_if<MouseMove>(&m)) {
    sink.move_by(i->dx, i->dy);
  } else if (const auto* i = std::get_if<MouseButton>(&m)) {
    sink.button(static_cast<std::uint8_t>(i->button), action(i->action));
  } else if (const auto* i = std::get_if<MouseScroll>(&m)) {
    sink.scroll(i->steps);
  } else if (const auto* i = std::get_if<Key>(&m)) {
    sink.key(i->usage, i->modifiers, action(i->action));
  } else if (const auto* i = std::get_if<Media>(&m)) {
    sink.media(i->usage, action(i->action));
  } else if (const auto* i = std::get_if<Text>(&m)) {
    sink.text(i->text);
  } else if (const auto* i = std::get_if<OpenApp>(&m)) {
    if (const auto url = input::app_url(i->app)) sink.open_url(*url);
  }
}

namespace {

using std::chrono::milliseconds;

constexpr view::ViewTuning kLanTuning{
    .budget = std::nullopt,
    .max_side = std::nullopt,
    .motion_max_side = std::nullopt,
    .h264_max_side = std::nullopt,
    .min_interval = milliseconds{40},
    .idle_after = milliseconds{0},
    .pause_after = milliseconds{0},
    .idle_interval = std::nullopt,
    .h264_bitrate = 4'000'000,
    .quality_motion = 50,
    .quality_sharp = 90,
};

constexpr view::ViewTuning kDirectTuning{
    .budget = 500'000,
    .max_side = 1280,
    .motion_max_side = 640,
    .h264_max_side = 1280,
    .min_interval = milliseconds{40},
    .idle_after = milliseconds{0},
    .pause_after = milliseconds{0},
    .idle_interval = std::nullopt,
    .h264_bitrate = 2'500'000,
    .quality_motion = 50,
    .quality_sharp = 85,
};

// A side the relay lowers: kept and lowered to `limit` when both are present, `limit` when only
// it is, else left as it is.
std::optional<std::uint32_t> lowered(std::optional<std::uint32_t> side, std::optional<std::uint32_t> limit) {
  if (!limit) return side;
  return side ? std::min(*side, *limit) : *limit;
}

}  // namespace

view::ViewTuning view_tuning(server::ConnKind kind, const view::ViewTuning& relay_preset,
                             std::optional<std::uint64_t> relay_bytes_per_sec,
                             std::optional<std::uint32_t> relay_max_side) {
  if (kind == server::ConnKind::Lan) return kLanTuning;
  if (kind == server::ConnKind::Direct) return kDirectTuning;
  view::ViewTuning t = relay_preset;
  if (relay_bytes_per_sec) {
    const std::uint64_t limit = std::max(*relay_bytes_per_sec, kRelayMinBytesPerSec);
    t.budget = t.budget ? std::min(*t.budget, limit) : limit;
  }
  std::optional<std::uint32_t> side;
  if (relay_max_side) side = std::max(*relay_max_side, kRelayMinSide);
  t.max_side = lowered(t.max_side, side);
  t.h264_max_side = lowered(t.h264_max_side, side);
  return t;
}

}  // namespace quillmere::status
