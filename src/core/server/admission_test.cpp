// Admission before authentication: the local slots per address and in all, the outside-direct
// and relayed slots, and a relayed session's confirmation.

#include "core/server/admission.hpp"

#include <gtest/gtest.h>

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

Pending pending_of(Shared& shared) {
  return shared.pending.with([](Pending& p) { return p; });
}

ip::address local(int n) { return ip::make_address("192.168.1." + std::to_string(n)); }

TEST(Admission, LocalSlotsPerAddressAndInAll) {
  ServerState state;
  const auto& shared = state.shared;
  std::vector<PendingPermit> held;
  for (int i = 0; i < 4; ++i) {
    auto permit = try_pending(shared, local(1));
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->peer(), local(1));
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(try_pending(shared, local(1)));  // a fifth from one address
  ASSERT_TRUE(try_pending(shared, local(2)));   // another address still gets in

  held.pop_back();  // one of the four gives its slot back
  auto again = try_pending(shared, local(1));
  ASSERT_TRUE(again);
  held.push_back(std::move(*again));

  for (int n = 2; n < 14; ++n) {
    auto permit = try_pending(shared, local(n));
    ASSERT_TRUE(permit) << n;
    held.push_back(std::move(*permit));
  }
  EXPECT_EQ(pending_of(*shared).total, 16u);
  EXPECT_FALSE(try_pending(shared, local(14)));  // the seventeenth in all

  held.clear();
  const Pending after = pending_of(*shared);
  EXPECT_EQ(after.total, 0u);
  EXPECT_TRUE(after.per_address.empty());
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
