#pragma once
// The event loop's only message type, and the proxy through which any thread posts one to the
// main thread. A post fails only once the loop has ended.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/firewall.hpp"
#include "app/network_trust.hpp"
#include "app/tray/tray.hpp"

namespace quillmere::user_event {

struct UserEvent {
  struct Menu {  // a click on the tray menu item with this id
    tray::Id id;
  };
  struct Action {  // an action the loop posts to itself (running info, new phone)
    tray::Action action;
  };
  struct StatusChanged {};
  struct ViewStarted {};
  struct RemoteConnected {
    std::string name;
  };
  struct Firewall {
    bool startup = false;
    std::optional<firewall::Advice> advice;
  };
  struct Networks {
    std::optional<std::vector<network_trust::Net>> nets;
  };
  struct NetworkAnswer {
    std::string id;
    bool trusted = false;
  };
  struct RdpPort {
    firewall::RdpPort port = firewall::RdpPort::Closed;
  };
  struct RelaySeatTaken {};
  struct Tick {};
  struct RdpStarted {
    std::string name;
    bool remote = false;
  };
  struct Toast {
    std::string text;
  };
  struct Confirmed {  // the user answered yes to the question of this action: carry it out
    tray::Action action;
  };
  struct FolderPicked {  // the folder chooser's choice
    std::string path;
  };
  struct OpenFailed {  // a folder or page could not be opened
    std::string target;
    std::string reason;
  };
  struct FolderChecked {};

  std::variant<Menu, Action, StatusChanged, ViewStarted, RemoteConnected, Firewall, Networks, NetworkAnswer, RdpPort,
               RelaySeatTaken, Tick, RdpStarted, Toast, Confirmed, FolderPicked, OpenFailed, FolderChecked>
      kind;
};

// Where posted events go while the loop runs: the loop sets `deliver` (which hands the event to
// the main thread) and closes the inbox when it ends.
class Inbox {
 public:
  explicit Inbox(std::function<void(UserEvent)> deliver) : deliver_(std::move(deliver)) {}
  // False, and the event dropped, once closed.
  bool post(UserEvent event);
  void close();

 private:
  std::mutex lock_;
  std::function<void(UserEvent)> deliver_;
  bool open_ = true;
};

// A poster's own sending end; copies share the inbox.
class Proxy {
 public:
  explicit Proxy(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  bool post(UserEvent event) const { return inbox_->post(std::move(event)); }

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace quillmere::user_event
