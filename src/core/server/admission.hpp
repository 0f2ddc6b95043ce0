#pragma once
// Admission before authentication: the kinds of connection, and the slot each one holds in the
// server's pending counts until its phone proves itself or the connection ends.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::server {

class Shared;

// How a session's phone reached the computer. Relay and Direct are the remote kinds.
enum class ConnKind : std::uint8_t { Lan = 0, Relay = 1, Direct = 2 };
inline bool is_remote(ConnKind kind) { return kind != ConnKind::Lan; }

// The admission slot of one connection before it authenticates. Given back once: by
// authenticated() or by being dropped.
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

  // The local-network peer whose slot this is; none for the other kinds.
  const std::optional<boost::asio::ip::address>& peer() const { return peer_; }

 private:
  friend std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>&, const boost::asio::ip::address&);
  friend std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>&);
  friend std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>&);
  PendingPermit(std::shared_ptr<Shared> shared, bool direct, std::optional<boost::asio::ip::address> peer);
  void give_back();

  std::optional<std::string> confirm_;
  std::shared_ptr<Shared> shared_;  // null once given back
  bool direct_ = false;
  std::optional<boost::asio::ip::address> peer_;
};

// A local-network slot for `peer` while fewer than pending_total wait in all and fewer than
// pending_per_ip from that address.
std::optional<PendingPermit> try_pending(const std::shared_ptr<Shared>& shared, const boost::asio::ip::address& peer);
// An outside-direct slot: not while stopping, only while the mapping is open, within
// direct_pending waiting and direct_per_minute admissions in the last 60 s.
std::optional<PendingPermit> reserve_direct(const std::shared_ptr<Shared>& shared);
// A relayed slot: not while stopping, only with "allowRemote" on and a relay key, within
// relay_pending waiting.
std::optional<PendingPermit> reserve_remote(const std::shared_ptr<Shared>& shared);

}  // namespace quillmere::server
