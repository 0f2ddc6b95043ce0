#pragma once
// What a running server tells the supervisor and the desktop application: one event per change
// of its active device, views, outside paths, remote-desktop tunnels and file transfers, sent on
// the shared state's event broadcast.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/remote/direct.hpp"
#include "core/remote/relay.hpp"

namespace quillmere::server {

inline constexpr std::size_t kEventCapacity = 64;  // events kept for a slow receiver

// One alternative per kind.
struct ServerEvent {
  struct Listening {  // the server listens on this TCP port
    std::uint16_t port;
  };
  struct Connected {  // a phone became the active device while none was
    std::string device_id, device_name;
  };
  struct Disconnected {  // the active device went away
    std::string device_id;
  };
  struct Replaced {  // a phone became active in place of another, which was told "replaced"
    std::string previous_id, device_id;
  };
  struct ViewStarted {
    std::string device_id;
  };
  struct ViewStopped {
    std::string device_id;
  };
  struct RemoteConnected {  // the newly active phone came from outside the home
    std::string device_id, device_name;
  };
  struct RelayStatusChanged {
    relay::RelayStatus status;
  };
  struct DirectStatusChanged {
    direct::DirectStatus status;
  };
  struct RelaySeatTaken {};  // another computer with this certificate took the relay seat
  struct RdpOpened {
    std::string device_id, device_name;
    bool remote;
  };
  struct RdpClosed {
    std::string device_id, device_name;
    std::uint64_t to_phone, to_pc;
    bool remote;
  };
  struct FileReceived {  // the phone finished sending a file
    std::string device_id, file_name;
    bool remote;
  };
  struct FileTaken {  // the phone took a file
    std::string device_id, file_name;
    bool remote;
  };

  std::variant<Listening, Connected, Disconnected, Replaced, ViewStarted, ViewStopped,
               RemoteConnected, RelayStatusChanged, DirectStatusChanged, RelaySeatTaken, RdpOpened,
               RdpClosed, FileReceived, FileTaken>
      kind;
};

}  // namespace quillmere::server
