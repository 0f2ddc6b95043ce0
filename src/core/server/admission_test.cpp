// Admission before authentication: the local slots per address and in all, the outside-direct
// and relayed slots, and a relayed session's confirmation.

#include "core/server/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/server/shared.hpp"
#include "core/state/identity.hpp"
#include "support/server_state.hpp"

namespace quillmere::server {
namespace {

using test::ServerState;
namespace ip = asio::ip;

// ---- Admission --------------------------------------------------------------------------

// What the pending slots hold.
struct Counts {
  std::size_t local = 0;
  std::size_t relay = 0;
  std::size_t direct = 0;
};

Counts pending_of(Shared& shared) {
  return shared.pending.with([](Pending& p) { return Counts{p.local.size(), p.relay, p.direct}; });
}

ip::address local(int n) { return ip::make_address("192.168.1." + std::to_string(n)); }

// A local slot whose peer has spoken, as a connection in its TLS handshake holds one.
PendingPermit talking(const std::shared_ptr<Shared>& shared, const ip::address& peer) {
  auto permit = try_pending(shared, peer);
  if (!permit) throw std::runtime_error("no slot for " + peer.to_string());
  EXPECT_TRUE(permit->spoke().ok());
  return std::move(*permit);
}

TEST(Admission, LocalSlotsPerAddressAndInAll) {
  ServerState state;
  const auto& shared = state.shared;
  std::vector<PendingPermit> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(talking(shared, local(1)));
    EXPECT_EQ(held.back().peer(), local(1));
  }
  EXPECT_FALSE(try_pending(shared, local(1)));  // a fifth from one address
  ASSERT_TRUE(try_pending(shared, local(2)));   // another address still gets in

  held.pop_back();  // one of the four gives its slot back
  held.push_back(talking(shared, local(1)));

  for (int n = 2; n < 14; ++n) held.push_back(talking(shared, local(n)));
  EXPECT_EQ(pending_of(*shared).local, 16u);
  EXPECT_FALSE(try_pending(shared, local(14)));  // the seventeenth in all

  held.clear();
  EXPECT_EQ(pending_of(*shared).local, 0u);
}

// A script of connections against small limits (4 in all, 2 per address): one arrives from an
// address (and is known by its order of arrival from then on), speaks, or leaves; an arrival is
// admitted into a free slot, takes the slot of an earlier one, or is refused.
struct Step {
  enum class Do { Arrive, Speak, Leave };
  static constexpr int kFree = -1;
  static constexpr int kRefused = -2;
  Do what;
  int n;                // Arrive: the address (local(n)); else: the connection
  int outcome = kFree;  // Arrive: kFree, kRefused, or the connection whose slot it takes
};

Step arrive(int address) { return {Step::Do::Arrive, address}; }
Step arrive_taking(int address, int connection) { return {Step::Do::Arrive, address, connection}; }
Step refused(int address) { return {Step::Do::Arrive, address, Step::kRefused}; }
Step speak(int connection) { return {Step::Do::Speak, connection}; }
Step leave(int connection) { return {Step::Do::Leave, connection}; }

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Runs a script; after every step no address holds more than its share, and the slots held are
// those of the connections admitted that have neither left nor lost their slot.
void play(const Script& script) {
  SCOPED_TRACE(script.name);
  ServerState state([](ServerConfig& c) {
    c.pending_total = 4;
    c.pending_per_ip = 2;
  });
  const auto& shared = state.shared;
  std::vector<std::optional<PendingPermit>> connections;  // by arrival; none for a refused one
  std::vector<bool> lost;                                 // its slot was taken
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.what) {
      case Step::Do::Arrive: {
        auto permit = try_pending(shared, local(step.n));
        EXPECT_EQ(permit.has_value(), step.outcome != Step::kRefused);
        for (std::size_t k = 0; k < connections.size(); ++k) {
          if (!connections[k] || lost[k]) continue;
          lost[k] = connections[k]->taken()->try_recv().ok();
          EXPECT_EQ(lost[k], static_cast<int>(k) == step.outcome) << "connection " << k;
        }
        connections.push_back(std::move(permit));
        lost.push_back(false);
        break;
      }
      case Step::Do::Speak:
        EXPECT_EQ(connections.at(step.n)->spoke().ok(), !lost.at(step.n));
        break;
      case Step::Do::Leave:
        connections.at(step.n).reset();
        break;
    }
    std::size_t holding = 0;
    for (std::size_t k = 0; k < connections.size(); ++k) holding += connections[k] && !lost[k] ? 1 : 0;
    shared->pending.with([&](Pending& p) {
      EXPECT_EQ(p.local.size(), holding);
      for (int n = 1; n <= 5; ++n) EXPECT_LE(p.from(local(n)), 2u) << n;
    });
  }
}

TEST(Admission, ASilentConnectionsSlotGoesToANewerOneByTheRule) {
  const Script scripts[] = {
      {"an address at its share gives up its own oldest silent slot, never a spoken one",
       {arrive(1), arrive(1), arrive_taking(1, 0), speak(1), arrive_taking(1, 2), speak(3), refused(1),
        speak(0), speak(2)}},
      {"an address at its share takes only its own slots, though another's are silent",
       {arrive(2), arrive(1), arrive(1), speak(1), speak(2), refused(1), arrive(2), arrive_taking(2, 0)}},
      {"with every slot held, the address that holds the most gives way first, oldest first",
       {arrive(5), arrive(1), arrive(1), arrive(2), arrive_taking(2, 1), arrive_taking(3, 3),
        arrive_taking(4, 0)}},
      {"on a tie the oldest silent slot goes, whatever its address",
       {arrive(1), arrive(2), arrive(3), arrive(4), speak(0), arrive_taking(5, 1), arrive_taking(1, 2)}},
      {"a slot whose peer spoke is never taken",
       {arrive(1), arrive(1), arrive(2), arrive(2), speak(0), speak(1), speak(2), speak(3), refused(3),
        refused(1)}},
      {"a slot given back is free again, and one taken gives back nothing",
       {arrive(1), arrive(1), leave(0), arrive(1), arrive_taking(1, 1), leave(1), arrive(2), arrive(2),
        speak(2), speak(3), speak(4), speak(5), refused(3)}},
  };
  for (const Script& script : scripts) play(script);
}

TEST(Admission, DirectWhileTheMappingIsOpenWithinCountAndRate) {
  ServerState state;
  const auto& shared = state.shared;
  EXPECT_FALSE(reserve_direct(shared));  // Off
  shared->direct_status.send({direct::DirectStatus::Opening{}});
  EXPECT_FALSE(reserve_direct(shared));
  shared->direct_status.send({direct::DirectStatus::Open{{ip::make_address_v4("203.0.113.7"), 40000}}});

  std::vector<PendingPermit> held;
  for (int i = 0; i < 4; ++i) {
    auto permit = reserve_direct(shared);
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->peer(), std::nullopt);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(reserve_direct(shared));  // four waiting
  held.clear();
  EXPECT_EQ(pending_of(*shared).direct, 0u);

  // Admissions stay in the minute's window whether or not they authenticated.
  for (int i = 4; i < 30; ++i) EXPECT_TRUE(reserve_direct(shared)) << i;
  EXPECT_FALSE(reserve_direct(shared));  // the 31st in the minute, none waiting
  EXPECT_EQ(pending_of(*shared).direct, 0u);
}

TEST(Admission, RelayedSlotsNeedOutsideAccessWithAKey) {
  ServerState state;
  const auto& shared = state.shared;
  EXPECT_FALSE(reserve_remote(shared));
  state.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  ASSERT_TRUE(state.store->lock()->relay_key());

  std::vector<PendingPermit> held;
  for (int i = 0; i < 4; ++i) {
    auto permit = reserve_remote(shared);
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(reserve_remote(shared));
  EXPECT_EQ(pending_of(*shared).relay, 4u);
  held.clear();
  EXPECT_EQ(pending_of(*shared).relay, 0u);
}

TEST(Admission, NothingFromOutsideWhileStopping) {
  ServerState state;
  state.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  state.shared->direct_status.send({direct::DirectStatus::Open{{ip::make_address_v4("203.0.113.7"), 40000}}});
  state.shutdown->send(true);
  EXPECT_FALSE(reserve_direct(state.shared));
  EXPECT_FALSE(reserve_remote(state.shared));
}

TEST(Admission, AuthenticationConfirmsARelayedSessionOnceAndFreesItsSlot) {
  ServerState state;
  const auto& shared = state.shared;
  state.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  auto& confirms = *state.confirms;
  auto other = reserve_remote(shared);  // keeps the count above 0, so a second give-back would show
  ASSERT_TRUE(other);

  {
    auto permit = reserve_remote(shared);
    ASSERT_TRUE(permit);
    PendingPermit named = std::move(*permit).for_session("s-1");
    permit.reset();  // the moved-from permit gives nothing back
    EXPECT_EQ(pending_of(*shared).relay, 2u);
    std::move(named).authenticated();
    EXPECT_EQ(pending_of(*shared).relay, 1u);
  }
  EXPECT_EQ(pending_of(*shared).relay, 1u);
  auto confirmed = confirms.try_recv();
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(*confirmed, "s-1");
  EXPECT_FALSE(confirms.try_recv().ok());

  // A relayed session that never authenticates confirms nothing.
  { PendingPermit dropped = std::move(*reserve_remote(shared)).for_session("s-2"); }
  EXPECT_FALSE(confirms.try_recv().ok());
  EXPECT_EQ(pending_of(*shared).relay, 1u);

  // With the confirm queue closed, the name is dropped and the slot still comes back.
  confirms.close();
  std::move(*reserve_remote(shared)).for_session("s-3").authenticated();
  EXPECT_EQ(pending_of(*shared).relay, 1u);
}

}  // namespace
}  // namespace quillmere::server
