#pragma once
// The background threads that feed the event loop: the network, firewall and remote-desktop
// port checks (each posts one report and ends), the two tickers, and the folder-readability
// probe. On this platform the checks find no networks, no firewall advice and the port closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/user_event.hpp"
#include "core/files/browse.hpp"

namespace quillmere::system_checks {

inline constexpr std::chrono::seconds kReportEvery{30};  // firewall and network re-reports
inline constexpr std::chrono::seconds kTickEvery{3};

// Starts a detached thread; one that cannot be started aborts the process ("failed to spawn
// thread").
void spawn(std::function<void()> work);

void check_network(user_event::Proxy proxy);
void check_firewall(user_event::Proxy proxy, bool startup);
void check_rdp_port(user_event::Proxy proxy);

// Posts the firewall and network reports every `every`, and a tick every `tick`, until a post
// fails.
void start_tickers(user_event::Proxy reports, user_event::Proxy ticks, std::chrono::milliseconds every = kReportEvery,
                   std::chrono::milliseconds tick = kTickEvery);

using Folders = std::vector<std::filesystem::path>;

// The sending end of the readability probe's channel. The probe tries each folder it is sent,
// marks it in the gate, logs it and posts FolderChecked; it ends when the last sender goes or
// a post fails.
class FolderProbe {
 public:
  static FolderProbe start(std::shared_ptr<browse::FolderGate> gate, user_event::Proxy proxy);
  void send(Folders folders) const;

  struct Channel {
    std::mutex lock;
    std::condition_variable ready;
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
