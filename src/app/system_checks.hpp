#pragma once
// The background work that feeds the event loop, each piece on a thread of the application's
// worker set: the network, firewall and remote-desktop port checks (each posts one report and
// ends), the two tickers, and the folder-readability probe. On this platform the checks find no
// networks, no firewall advice and the port closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/user_event.hpp"
#include "app/workers.hpp"
#include "core/files/browse.hpp"
#include "core/state/settings.hpp"

namespace quillmere::system_checks {

inline constexpr std::chrono::seconds kReportEvery{30};  // firewall and network re-reports
inline constexpr std::chrono::seconds kTickEvery{3};

void check_network(workers::Workers& workers, user_event::Proxy proxy);
void check_firewall(workers::Workers& workers, user_event::Proxy proxy, bool startup);
void check_rdp_port(workers::Workers& workers, user_event::Proxy proxy);

// Posts the firewall and network reports every `every`, and a tick every `tick`, until a post
// fails or the workers stop.
void start_tickers(workers::Workers& workers, user_event::Proxy reports, user_event::Proxy ticks,
                   std::chrono::milliseconds every = kReportEvery, std::chrono::milliseconds tick = kTickEvery);

using Folders = std::vector<std::filesystem::path>;

// The folders the readability probe tries: the default roots, then the user's browse folders,
// while file access is on; none while it is off.
Folders folders_to_try(const settings::Settings& settings, const std::vector<files::Root>& defaults);

// The sending end of the readability probe's channel. The probe tries each folder it is sent,
// marks it in the gate, logs it and posts FolderChecked; it ends when the last sender goes, a
// post fails or the workers stop.
class FolderProbe {
 public:
  static FolderProbe start(workers::Workers& workers, std::shared_ptr<browse::FolderGate> gate,
                           user_event::Proxy proxy);
  void send(Folders folders) const;

  struct Channel {
    std::mutex lock;
    std::condition_variable_any ready;
    std::deque<Folders> lists;
    bool open = true;
  };
  // Closes the channel when the last sender goes; never copied, since a copy's end would close it.
  struct Closer {
    explicit Closer(std::shared_ptr<Channel> to_close) : channel(std::move(to_close)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer();
    std::shared_ptr<Channel> channel;
  };

 private:
  explicit FolderProbe(std::shared_ptr<Closer> closer) : closer_(std::move(closer)) {}
  std::shared_ptr<Closer> closer_;
};

}  // namespace quillmere::system_checks
