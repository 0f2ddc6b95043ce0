// quillmere-serve --settings DIR [--keychain-file FILE] [--pairing yes|no] [--open-pairing SECONDS]
//                 [--open-qr SECONDS] [--qr-host IPV4] [--relay-url URL] [--relay-ping-ms MS]
//                 [--relay-answer-ms MS] [--relay-seat-pause-ms MS] [--relay-connect-ms MS]
//                 [--relay-send-ms MS] [--relay-backoff-ms MS,MS,...] [--test-screen]
//                 [--home DIR] [--access-file FILE]
//
// Runs the core service for a settings folder with the desktop's parts as the desktop
// application sets them up (desktop_parts: the X server's screen that DISPLAY names, or with
// --test-screen a moving test pattern; input; H.264 when the encoder's probe succeeds; the
// remote-desktop host; files; the relay address), with the local network trusted, and without
// the tray and its dialogs: logs go to standard error, and standard output gets one line per
// event a test waits for:
//   listening PORT           a server started listening
//   retrying N               the N-th start in a row failed; another follows
//   code DIGITS              the pairing dialog would show this code
//   confirm NAME CODE yes|no a confirmation was answered (CODE: the QR code, "-" for number pairing)
//   qr LINK                  the QR pairing window is open; its code would carry this link
//   relay STATUS             the relay link's status changed (off, connecting, online, retrying)
//   relay seat-taken         the relay said another computer holds the seat
//   phone connected ID       a paired phone became the active device
//   phone disconnected ID    the active device's session ended
//   remote on|off            SIGUSR2 (on) or SIGUSR1 (off) switched access from outside
//   access MODE              SIGHUP set the file access to the word in --access-file
// --keychain-file keeps the file key in a file (mode 0600) instead of the Secret Service.
// --pairing answers every confirmation (default no); --open-pairing opens the number-pairing
// window for that long at start; --open-qr opens the QR window for that long once the server
// listens, for the address --qr-host or else this machine's first private IPv4 address that is
// not loopback; the link names this computer as the application's does. The relay link runs
// only with a relay address: --relay-url, or else QUILLMERE_RELAY_URL as the desktop
// application reads it (never the built-in relay); the --relay-*-ms options shorten its time
// limits. --home serves files as the desktop application does for that home folder: the receive
// folder DIR/Downloads/Quillmere, the default roots under DIR and the settings' browse folders,
// each offered once the folder probe found it readable (`listening` comes after the probe's first
// pass); without it files are off. SIGHUP reads --access-file (off, read, write or both), sets
// the file access to it and probes the folders again, as the application's menu does. SIGTERM or
// SIGINT stops the service; the exit status is then 0.

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/desktop_parts.hpp"
#include "app/system_checks.hpp"
#include "app/user_event.hpp"
#include "app/workers.hpp"
#include "core/pairing/pairing_flow.hpp"
#include "core/remote/relay.hpp"
#include "core/service/discovery.hpp"
#include "core/service/service.hpp"
#include "core/state/secret.hpp"
#include "net/net.hpp"
#include "platform/lan_host.hpp"
#include "platform/reaper.hpp"
#include "rt/broadcast.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/file_keychain.hpp"
#include "support/test_screen.hpp"

namespace {

namespace asio = boost::asio;
namespace qm = quillmere;

struct Options {
  std::filesystem::path settings;
  std::optional<std::filesystem::path> keychain_file;
  bool accept_pairing = false;
  std::optional<std::chrono::seconds> open_pairing;
  std::optional<std::chrono::seconds> open_qr;
  std::optional<asio::ip::address_v4> qr_host;
  std::optional<std::string> relay_url;
  qm::relay::RelayConfig relay = qm::relay::RelayConfig::production();
  bool test_screen = false;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> access_file;
};

int usage(const char* why) {
  std::cerr << "quillmere-serve: " << why
            << "\nusage: quillmere-serve --settings DIR [--keychain-file FILE] [--pairing yes|no]"
               " [--open-pairing SECONDS] [--open-qr SECONDS] [--qr-host IPV4] [--relay-url URL]"
               " [--relay-ping-ms MS] [--relay-answer-ms MS] [--relay-seat-pause-ms MS]"
               " [--relay-connect-ms MS] [--relay-send-ms MS] [--relay-backoff-ms MS,MS,...]"
               " [--test-screen] [--home DIR] [--access-file FILE]\n";
  return 2;
}

std::optional<std::chrono::seconds> seconds_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::seconds(value);
}

std::optional<std::chrono::milliseconds> millis_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// "MS,MS,..." (at least one).
std::optional<std::vector<std::chrono::milliseconds>> millis_list_of(std::string_view text) {
  std::vector<std::chrono::milliseconds> list;
  for (;;) {
    const std::size_t comma = text.find(',');
    const auto one = millis_of(text.substr(0, comma));
    if (!one) return std::nullopt;
    list.push_back(*one);
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

std::optional<asio::ip::address_v4> ipv4_of(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

std::optional<Options> parse(int argc, char** argv, const char*& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--test-screen") {
      o.test_screen = true;
      continue;
    }
    if (i + 1 >= argc) {
      why = "every option but --test-screen takes a value";
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--settings") {
      o.settings = value;
    } else if (flag == "--keychain-file") {
      o.keychain_file = value;
    } else if (flag == "--pairing" && (value == "yes" || value == "no")) {
      o.accept_pairing = value == "yes";
    } else if (flag == "--open-pairing" && seconds_of(value)) {
      o.open_pairing = seconds_of(value);
    } else if (flag == "--open-qr" && seconds_of(value)) {
      o.open_qr = seconds_of(value);
    } else if (flag == "--qr-host" && ipv4_of(value)) {
      o.qr_host = ipv4_of(value);
    } else if (flag == "--home") {
      o.home = value;
    } else if (flag == "--access-file") {
      o.access_file = value;
    } else if (flag == "--relay-url") {
      o.relay_url = std::string(value);
    } else if (flag == "--relay-ping-ms" && millis_of(value)) {
      o.relay.ping_every = *millis_of(value);
    } else if (flag == "--relay-answer-ms" && millis_of(value)) {
      o.relay.answer_within = *millis_of(value);
    } else if (flag == "--relay-seat-pause-ms" && millis_of(value)) {
      o.relay.seat_taken_pause = *millis_of(value);
    } else if (flag == "--relay-connect-ms" && millis_of(value)) {
      o.relay.connect_timeout = *millis_of(value);
    } else if (flag == "--relay-send-ms" && millis_of(value)) {
      o.relay.send_timeout = *millis_of(value);
    } else if (flag == "--relay-backoff-ms" && millis_list_of(value)) {
      o.relay.backoff = *millis_list_of(value);
    } else {
      why = "unknown option or bad value";
      return std::nullopt;
    }
  }
  if (o.settings.empty()) {
    why = "--settings is required";
    return std::nullopt;
  }
  return o;
}

// One line on standard output, whole, at once.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// The pairing dialogs of the desktop, as lines; confirmations are answered by --pairing.
class PrintedPairingUi final : public qm::pairing_flow::PairingUi {
 public:
  explicit PrintedPairingUi(bool accept) : accept_(accept) {}

  void show_code(std::string_view, std::string_view code) override { say("code " + std::string(code)); }
  void outdated_app(std::string_view) override {}
  void close_code(bool) override {}
  qm::rt::oneshot::Receiver<bool> confirm(std::string_view device_name) override {
    return answer(device_name, "-");
  }
  qm::rt::oneshot::Receiver<bool> confirm_qr(std::string_view device_name, std::string_view qr_code) override {
    return answer(device_name, qr_code);
  }

 private:
  qm::rt::oneshot::Receiver<bool> answer(std::string_view device_name, std::string_view code) {
    auto [tx, rx] = qm::rt::oneshot::channel<bool>();
    say("confirm " + std::string(device_name) + " " + std::string(code) + (accept_ ? " yes" : " no"));
    (void)std::move(tx).send(accept_);
    return std::move(rx);
  }

  bool accept_;
};

// The first private IPv4 address of this machine's adapters that is not loopback.
std::optional<asio::ip::address_v4> first_private_ipv4(qm::lan_host::LanHost& host) {
  for (const auto& adapter : host.adapters()) {
    if (adapter.kind != qm::lan_host::kIpv4Adapter) continue;
    const asio::ip::address_v4 address(adapter.ipv4);
    if (!address.is_loopback() && qm::net::is_private(address)) return address;
  }
  return std::nullopt;
}

// Opens the QR window for `window` and prints its link.
void open_qr(const qm::service::ServiceHandle& handle, std::chrono::seconds window, asio::ip::address_v4 host) {
  auto link = handle.open_qr_pairing(window, {host}, qm::discovery::pc_name());
  if (link) say("qr " + *link);
}

// The folder probe's reports, as the application's event loop takes them: each checked folder
// refreshes the phones' file state; they are counted for the wait for the first pass.
class FolderReports {
 public:
  explicit FolderReports(const qm::service::ServiceHandle& handle) : handle_(handle) {}

  void take(const qm::user_event::UserEvent& event) {
    if (!std::holds_alternative<qm::user_event::UserEvent::FolderChecked>(event.kind)) return;
    handle_.refresh_files();
    std::lock_guard hold(lock_);
    ++checked_;
    changed_.notify_all();
  }
  // Waits until `count` folders in all have been checked.
  void wait_for(std::size_t count) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return checked_ >= count; });
  }

 private:
  const qm::service::ServiceHandle& handle_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t checked_ = 0;
};

// Prints `listening PORT` for every server start and `retrying N` for every failed one, following
// the service status (which, unlike the event stream, a watcher that comes after the first start
// cannot miss), until the status watch closes; opens the QR window when the first server listens.
asio::awaitable<void> print_starts(qm::rt::watch::Receiver<qm::service::ServiceStatus> status,
                                   std::function<void()> on_first_listening) {
  for (;;) {
    const qm::service::ServiceStatus now = *status.borrow_and_update();
    if (const auto* running = std::get_if<qm::service::ServiceStatus::Running>(&now.kind)) {
      say("listening " + std::to_string(running->port));
      if (on_first_listening) std::exchange(on_first_listening, nullptr)();
    } else if (const auto* retrying = std::get_if<qm::service::ServiceStatus::Retrying>(&now.kind)) {
      say("retrying " + std::to_string(retrying->failures));
    }
    if (!(co_await status.changed()).ok()) co_return;
  }
}

const char* status_name(qm::relay::RelayStatus status) {
  switch (status) {
    case qm::relay::RelayStatus::Off: return "off";
    case qm::relay::RelayStatus::Connecting: return "connecting";
    case qm::relay::RelayStatus::Online: return "online";
    case qm::relay::RelayStatus::Retrying: return "retrying";
  }
  return "?";
}

asio::awaitable<void> print_events(qm::rt::broadcast::Receiver<qm::server::ServerEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event.ok()) {
      if (event.error().kind == qm::rt::broadcast::RecvError::Kind::Closed) co_return;
      continue;
    }
    if (const auto* changed = std::get_if<qm::server::ServerEvent::RelayStatusChanged>(&event->kind)) {
      say(std::string("relay ") + status_name(changed->status));
    } else if (std::holds_alternative<qm::server::ServerEvent::RelaySeatTaken>(event->kind)) {
      say("relay seat-taken");
    } else if (const auto* connected = std::get_if<qm::server::ServerEvent::Connected>(&event->kind)) {
      say("phone connected " + connected->device_id);
    } else if (const auto* gone = std::get_if<qm::server::ServerEvent::Disconnected>(&event->kind)) {
      say("phone disconnected " + gone->device_id);
    }
  }
}

// The file access a word names.
std::optional<qm::settings::FileAccess> access_of(std::string_view word) {
  using qm::settings::FileAccess;
  if (word == "off") return FileAccess::Off;
  if (word == "read") return FileAccess::Read;
  if (word == "write") return FileAccess::Write;
  if (word == "both") return FileAccess::Both;
  return std::nullopt;
}

// Sets the file access to the word in `file` and has the probe try the folders it now offers;
// prints `access WORD`.
void apply_access_file(const qm::service::ServiceHandle& handle, const std::filesystem::path& file,
                       const qm::system_checks::FolderProbe& probe, const std::vector<qm::files::Root>& default_roots) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  const auto access = access_of(word);
  if (!access) {
    say("access unknown " + word);
    return;
  }
  const auto saved = handle.set_file_access(*access);
  if (saved.ok()) probe.send(qm::system_checks::folders_to_try(handle.store()->lock()->settings(), default_roots));
  say(saved.ok() ? "access " + word : "access failed " + saved.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  const char* why = "";
  const auto options = parse(argc, argv, why);
  if (!options) return usage(why);

  // Logs to standard error, before any module logger is made from the default one.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("quillmere-serve"));
  spdlog::set_level(spdlog::level::debug);

  auto config = qm::service::ServiceConfig::production(options->settings);
  if (options->keychain_file) {
    config.keys = std::make_shared<qm::secret::KeyCache>(std::make_shared<qm::test::FileKeychain>(*options->keychain_file));
  }
  // The desktop's parts as the application has them, for the home given here (none: no files)
  // and never towards the built-in relay.
  config.server.lan_gate->set_open(true);
  config.server.relay = options->relay;
  auto desktop = qm::desktop_parts::Options::of_this_user();
  desktop.home = options->home;
  if (options->test_screen) desktop.screen = std::make_shared<qm::test::TestScreen>();
  if (options->relay_url) desktop.relay_url = options->relay_url;
  desktop.builtin_relay = false;
  const auto children = std::make_shared<qm::reaper::Reaper>();
  const auto parts = qm::desktop_parts::install(config.server, desktop, children);
  qm::workers::Workers workers;

  qm::rt::runtime::Runtime runtime;
  // Installed first: a signal that comes while the service starts waits here.
  asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  asio::signal_set switches(runtime.executor(), SIGUSR1, SIGUSR2);
  asio::signal_set access_changes(runtime.executor(), SIGHUP);
  auto ui = std::make_shared<PrintedPairingUi>(options->accept_pairing);
  std::optional<asio::ip::address_v4> qr_host = options->qr_host;
  if (options->open_qr && !qr_host) qr_host = first_private_ipv4(*qm::lan_host::LanHost::create());
  if (options->open_qr && !qr_host) {
    std::cerr << "quillmere-serve: no private IPv4 address for the QR link\n";
    return 1;
  }
  auto started = runtime.block_on([&]() { return qm::service::run(config, ui); });
  if (!started.ok()) {
    std::cerr << "quillmere-serve: the service did not start: " << started.error().text << "\n";
    return 1;
  }
  qm::service::ServiceHandle& handle = *started;
  // The folder probe, as the application runs it.
  FolderReports reports(handle);
  auto inbox =
      std::make_shared<qm::user_event::Inbox>([&reports](qm::user_event::UserEvent event) { reports.take(event); });
  const auto probe = qm::system_checks::FolderProbe::start(workers, parts.gate, qm::user_event::Proxy(inbox));
  const auto first = qm::system_checks::folders_to_try(handle.store()->lock()->settings(), parts.default_roots);
  probe.send(first);
  reports.wait_for(first.size());
  std::function<void()> qr_opener;
  if (options->open_qr) {
    qr_opener = [&handle, window = *options->open_qr, at = *qr_host] { open_qr(handle, window, at); };
  }
  auto printer = qm::rt::task::spawn(runtime.executor(), [status = handle.status_watch(), qr_opener]() mutable {
    return print_starts(std::move(status), std::move(qr_opener));
  });
  auto event_printer = qm::rt::task::spawn(runtime.executor(), [events = handle.events()]() mutable {
    return print_events(std::move(events));
  });
  auto switcher = qm::rt::task::spawn(runtime.executor(), [&switches, &handle]() -> asio::awaitable<void> {
    for (;;) {
      const int signal = co_await switches.async_wait(asio::use_awaitable);
      const bool on = signal == SIGUSR2;
      const auto saved = handle.set_allow_remote(on);
      say(saved.ok() ? std::string("remote ") + (on ? "on" : "off") : "remote failed " + saved.error().text);
    }
  });
  auto access_changer = qm::rt::task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await access_changes.async_wait(asio::use_awaitable);
      if (options->access_file) apply_access_file(handle, *options->access_file, probe, parts.default_roots);
    }
  });
  if (options->open_pairing) handle.open_pairing(*options->open_pairing);

  const int stop_signal = runtime.block_on([&]() { return signals.async_wait(asio::use_awaitable); });
  spdlog::info("quillmere-serve 종료: {}", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  (void)runtime.block_on([&]() { return access_changer.abort_and_join(); });
  inbox->close();
  workers.close();
  runtime.block_on([&]() { return std::move(handle).stop(); });
  (void)runtime.block_on([&]() { return printer.abort_and_join(); });
  (void)runtime.block_on([&]() { return event_printer.abort_and_join(); });
  (void)runtime.block_on([&]() { return switcher.abort_and_join(); });
  return 0;
}
