#include "app/system_checks.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace quillmere::system_checks {
namespace {

using user_event::UserEvent;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_pc::system_checks"); }

void probe(const std::shared_ptr<FolderProbe::Channel>& channel, const std::shared_ptr<browse::FolderGate>& gate,
           const user_event::Proxy& proxy) {
  for (;;) {
    Folders folders;
    {
      std::unique_lock hold(channel->lock);
      channel->ready.wait(hold, [&] { return !channel->lists.empty() || !channel->open; });
      if (channel->lists.empty()) return;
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
      gate->mark(folder, readable);
      if (!proxy.post(UserEvent{UserEvent::FolderChecked{}})) return;
    }
  }
}

}  // namespace

void spawn(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void check_network(user_event::Proxy proxy) {
  spawn([proxy] { (void)proxy.post(UserEvent{UserEvent::Networks{}}); });
}

void check_firewall(user_event::Proxy proxy, bool startup) {
  spawn([proxy, startup] {
    const std::optional<firewall::Advice> advice;  // this platform has nothing to advise
    logger()->info("방화벽 안내: {}", firewall::describe(advice));
    (void)proxy.post(UserEvent{UserEvent::Firewall{startup, advice}});
  });
}

void check_rdp_port(user_event::Proxy proxy) {
  spawn([proxy] {
    const auto port = firewall::RdpPort::Closed;
    logger()->info("원격 데스크톱 포트: {}", firewall::describe(port));
    (void)proxy.post(UserEvent{UserEvent::RdpPort{port}});
  });
}

void start_tickers(user_event::Proxy reports, user_event::Proxy ticks, std::chrono::milliseconds every,
                   std::chrono::milliseconds tick) {
  spawn([reports, every] {
    for (;;) {
      std::this_thread::sleep_for(every);
      if (!reports.post(UserEvent{UserEvent::Firewall{false, std::nullopt}})) return;
      if (!reports.post(UserEvent{UserEvent::Networks{}})) return;
    }
  });
  spawn([ticks, tick] {
    for (;;) {
      std::this_thread::sleep_for(tick);
      if (!ticks.post(UserEvent{UserEvent::Tick{}})) return;
    }
  });
}

FolderProbe::Closer::~Closer() {
  std::lock_guard hold(channel->lock);
  channel->open = false;
  channel->ready.notify_all();
}

FolderProbe FolderProbe::start(std::shared_ptr<browse::FolderGate> gate, user_event::Proxy proxy) {
  auto channel = std::make_shared<Channel>();
  spawn([channel, gate = std::move(gate), proxy = std::move(proxy)] { probe(channel, gate, proxy); });
  return FolderProbe(std::make_shared<Closer>(channel));
}

void FolderProbe::send(Folders folders) const {
  std::lock_guard hold(closer_->channel->lock);
  closer_->channel->lists.push_back(std::move(folders));
  closer_->channel->ready.notify_all();
}

}  // namespace quillmere::system_checks
