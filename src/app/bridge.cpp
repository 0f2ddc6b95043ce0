#include "app/bridge.hpp"

#include "app/dialogs/dialogs.hpp"
#include "rt/select.hpp"

namespace quillmere::bridge {
namespace {

using user_event::UserEvent;
using Event = server::ServerEvent;

struct Translate {
  std::atomic<bool>& viewing;

  std::optional<UserEvent> stopped() const {
    viewing.exchange(false);
    return std::nullopt;
  }
  std::optional<UserEvent> operator()(const Event::Disconnected&) const { return stopped(); }
  std::optional<UserEvent> operator()(const Event::Replaced&) const { return stopped(); }
  std::optional<UserEvent> operator()(const Event::ViewStopped&) const { return stopped(); }
  std::optional<UserEvent> operator()(const Event::ViewStarted&) const {
    viewing.exchange(true);
    return UserEvent{UserEvent::ViewStarted{}};
  }
  std::optional<UserEvent> operator()(const Event::RemoteConnected& e) const {
    return UserEvent{UserEvent::RemoteConnected{e.device_name}};
  }
  std::optional<UserEvent> operator()(const Event::RelaySeatTaken&) const {
    return UserEvent{UserEvent::RelaySeatTaken{}};
  }
  std::optional<UserEvent> operator()(const Event::RdpOpened& e) const {
    return UserEvent{UserEvent::RdpStarted{e.device_name, e.remote}};
  }
  std::optional<UserEvent> operator()(const Event::FileReceived& e) const {
    return UserEvent{UserEvent::Toast{dialogs::file_received_text(e.file_name)}};
  }
  std::optional<UserEvent> operator()(const Event::FileTaken& e) const {
    return UserEvent{UserEvent::Toast{dialogs::file_taken_text(e.file_name)}};
  }
  // Listening, connections, relay and direct status, remote-desktop ends: the tray catches up
  // at the next refresh.
  template <class Other>
  std::optional<UserEvent> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<UserEvent> translate(const Event& event, std::atomic<bool>& viewing) {
  return std::visit(Translate{viewing}, event.kind);
}

boost::asio::awaitable<void> run(user_event::Proxy proxy, rt::watch::Receiver<service::ServiceStatus> status,
                                 rt::broadcast::Receiver<Event> events, std::shared_ptr<std::atomic<bool>> viewing) {
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t status_arm = select.add(status);
  select.add(events);
  for (;;) {
    const std::size_t arm = co_await select.next();
    std::optional<UserEvent> post;
    if (arm == status_arm) {
      if (!status.has_changed()) co_return;  // ready and unchanged: the service dropped its side
      (void)status.borrow_and_update();
      post = UserEvent{UserEvent::StatusChanged{}};
    } else {
      auto got = events.try_recv();
      if (got.ok()) {
        post = translate(*got, *viewing);
      } else if (got.error() == rt::broadcast::TryRecvError::Lagged) {
        post = UserEvent{UserEvent::StatusChanged{}};
      } else if (got.error() == rt::broadcast::TryRecvError::Closed) {
        co_return;
      }
    }
    if (post && !proxy.post(std::move(*post))) co_return;
  }
}

}  // namespace quillmere::bridge
