/*
 * Moves checks and timers onto worker threads, which report back by posting user events through a
 * Proxy. The network, firewall and port checks each post once and end, while the tickers repeat
 * until they are stopped or a post fails. FolderProbe is a queue with one long-lived worker: send
 * adds a list of folders, and the worker tests each one, marks it in the gate and posts an event.
 * Destroying the last Closer shuts that queue down.
 */
#include "app/system_checks.hpp"

#include "app/firewall.hpp"
#include "base/log.hpp"
#include "core/files/files.hpp"

namespace quillmere::system_checks {
namespace {

using user_event::UserEvent;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::system_checks"); }

void probe(const std::shared_ptr<FolderProbe::Channel>& channel, const std::shared_ptr<browse::FolderGate>& gate,
           const user_event::Proxy& proxy, std::stop_token stop) {
  for (;;) {
    Folders folders;
    {
      std::unique_lock hold(channel->lock);
      // Wakes for a new list, for closing or for a stop request; the predicate also covers a list
      // sent before the wait began.
      channel->ready.wait(hold, stop, [&] { return !channel->lists.empty() || !channel->open; });
      // After a close, lists already queued are still worked through, and the worker ends once the
      // queue is empty. A stop request ends it here even with lists waiting.
      if (stop.stop_requested() || channel->lists.empty()) return;
      // The list is moved out so that the lock is free during the folder reads below; otherwise a
      // slow folder would block send.
      folders = std::move(channel->lists.front());
      channel->lists.pop_front();
    }
    for (const auto& folder : folders) {
      const bool readable = !browse::readable({folder}).empty();
      const std::string name = folder.filename().string();
      if (readable) {
        logger()->info("파일 전송: \"{}\" 폴더를 읽을 수 있습니다", name);
      } else {
        logger()->info("파일 전송: \"{}\" 폴더를 읽을 수 없습니다(허락하지 않았거나 없는 폴더). 폰에 알리지 않습니다", name);
      }
      // Marked before the event is posted, so whoever handles FolderChecked finds the gate already
      // updated.
      gate->mark(folder, readable);
      // A failed post ends the worker, along with the rest of this list.
      if (!proxy.post(UserEvent{UserEvent::FolderChecked{}})) return;
    }
  }
}

}  // namespace

void check_network(workers::Workers& workers, user_event::Proxy proxy) {
  (void)workers.spawn([proxy](std::stop_token) { (void)proxy.post(UserEvent{UserEvent::Networks{}}); });
}

void check_firewall(workers::Workers& workers, user_event::Proxy proxy, bool startup) {
  (void)workers.spawn([proxy, startup](std::stop_token) {
    // Always empty here, but the event is still posted, so the receiver gets an answer to every
    // check.
    const std::optional<firewall::Advice> advice;  // this platform has nothing to advise
    logger()->info("방화벽 안내: {}", firewall::describe(advice));
    (void)proxy.post(UserEvent{UserEvent::Firewall{startup, advice}});
  });
}

void check_rdp_port(workers::Workers& workers, user_event::Proxy proxy) {
  (void)workers.spawn([proxy](std::stop_token) {
    // A fixed answer: no port is probed here.
    const auto port = firewall::RdpPort::Closed;
    logger()->info("원격 데스크톱 포트: {}", firewall::describe(port));
    (void)proxy.post(UserEvent{UserEvent::RdpPort{port}});
  });
}

void start_tickers(workers::Workers& workers, user_event::Proxy reports, user_event::Proxy ticks,
                   std::chrono::milliseconds every, std::chrono::milliseconds tick) {
  (void)workers.spawn([reports, every](std::stop_token stop) {
    // The pause comes first, so the first report arrives one full interval after the start. The
    // loop ends when pause returns false.
    while (workers::pause(stop, every)) {
      if (!reports.post(UserEvent{UserEvent::Firewall{false, std::nullopt}})) return;
      if (!reports.post(UserEvent{UserEvent::Networks{}})) return;
    }
  });
  (void)workers.spawn([ticks, tick](std::stop_token stop) {
    // Runs on its own worker so that the tick interval does not depend on the report interval.
    while (workers::pause(stop, tick)) {
      if (!ticks.post(UserEvent{UserEvent::Tick{}})) return;
    }
  });
}

Folders folders_to_try(const settings::Settings& settings, const std::vector<files::Root>& defaults) {
  Folders folders;
  // An empty list may still be sent: the worker takes it from the queue, finds no folder to test
  // and waits again.
  if (settings.effective_file_access() == settings::FileAccess::Off) return folders;
  for (const auto& root : defaults) folders.push_back(root.second);
  // The user's own folders come after the defaults. Nothing is filtered here, so a folder present
  // in both is tested twice.
  for (const auto& root : files::custom_roots(settings.browse_folders)) folders.push_back(root.second);
  return folders;
}

// Runs when the last reference to the Closer goes. Changing `open` under the lock means the worker
// cannot miss it between checking its condition and going to sleep.
FolderProbe::Closer::~Closer() {
  std::lock_guard hold(channel->lock);
  channel->open = false;
  channel->ready.notify_all();
}

FolderProbe FolderProbe::start(workers::Workers& workers, std::shared_ptr<browse::FolderGate> gate,
                               user_event::Proxy proxy) {
  auto channel = std::make_shared<Channel>();
  (void)workers.spawn([channel, gate = std::move(gate), proxy = std::move(proxy)](std::stop_token stop) {
    probe(channel, gate, proxy, std::move(stop));
  });
  return FolderProbe(std::make_shared<Closer>(channel));
}

void FolderProbe::send(Folders folders) const {
  std::lock_guard hold(closer_->channel->lock);
  closer_->channel->lists.push_back(std::move(folders));
  // Lists are handled one at a time in the order sent, because a single worker takes them from the
  // front.
  closer_->channel->ready.notify_all();
}

}  // namespace quillmere::system_checks
