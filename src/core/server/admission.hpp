#pragma once
// Admission before authentication: the kinds of connection, and the slot each one holds in the
// server's pending counts until its phone proves itself or the connection ends. A connection that
// sends nothing holds its local-network slot only until a newer connection needs it, so silent
// connections cannot keep a phone out; one that has spoken keeps its slot until it authenticates
// or ends (its handshake deadline bounds that).

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "rt/oneshot.hpp"

namespace quillmere::server {

class Shared;

// A newer connection took the slot before its peer spoke.
struct Taken {
  friend bool operator==(Taken, Taken) = default;
};

// How a session's phone reached the computer. Relay and Direct are the remote kinds.
enum class ConnKind : std::uint8_t { Lan = 0, Relay = 1, Direct = 2 };
inline bool is_remote(ConnKind kind) { return kind != ConnKind::Lan; }
// How the log names the way a connection came: "집 안, ADDRESS" (without one when unknown),
// "집 밖, 중계" or "집 밖, 직접".
std::string way_in(ConnKind kind, const std::optional<boost::asio::ip::address>& peer);

// The admission slot of one connection before it authenticates. Given back once: by
// authenticated() or by being dropped. A local-network slot whose peer has sent nothing yet can
// be taken by a newer connection (try_pending); its session then ends.
class PendingPermit {
 public:
  PendingPermit(PendingPermit&& other) noexcept;
  PendingPermit& operator=(PendingPermit&&) = delete;
  ~PendingPermit();

  // The same permit, now carrying the relay session name to confirm at authentication.
  PendingPermit for_session(std::string name) &&;
  // The phone proved itself: a relay session name goes to the confirm queue (dropped when it is
  // closed) and the slot is given back.
  void authenticated() &&;

  // For a local-network slot: ready once a newer connection took it. Null for the other kinds,
  // whose slots are never taken.
  rt::oneshot::Receiver<Unit>* taken() { return taken_ ? &*taken_ : nullptr; }
  // The peer has sent its first byte: the slot is its own from now on, until it is given back.
  // Fails when the slot was taken first.
  Status<Taken> spoke();

  // The local-network peer whose slot this is; none for the other kinds.
  const std::optional<boost::asio::ip::address>& peer() const { return peer_; }

 private:
  enum class Kind : std::uint8_t { Local, Relay, Direct };
  friend std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>&, const boost::asio::ip::address&);
  friend std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>&);
  friend std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>&);
  PendingPermit(std::shared_ptr<Shared> shared, Kind kind);
  void give_back();

  std::optional<std::string> confirm_;
  std::shared_ptr<Shared> shared_;  // null once given back
  Kind kind_;
  // A local-network slot's: its peer, its number among the local slots, and its taking.
  std::optional<boost::asio::ip::address> peer_;
  std::uint64_t number_ = 0;
  std::optional<rt::oneshot::Receiver<Unit>> taken_;
};

// A local-network slot for `peer` while fewer than pending_total wait in all and fewer than
// pending_per_ip from that address. When they are full, the new connection takes the slot of the
// oldest waiting one whose peer has sent nothing yet: of `peer`'s own when `peer` holds its
// share, else of the address that holds the most slots. None when no such slot is held.
std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const boost::asio::ip::address& peer);
// An outside-direct slot: not while stopping, only while the mapping is open, within
// direct_pending waiting and direct_per_minute admissions in the last 60 s.
std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>& shared);
// A relayed slot: not while stopping, only with "allowRemote" on and a relay key, within
// relay_pending waiting.
std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>& shared);

}  // namespace quillmere::server
