// Starting a server and the supervisor's handle on it: the TLS acceptor, the handle's refresh,
// QR link and shutdown.

#include "core/service/server_start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "core/pairing/pairing_state.hpp"
#include "core/state/identity.hpp"
#include "proto/qr.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/mock_hooks.hpp"
#include "support/server_state.hpp"

namespace quillmere::server {
namespace {

using namespace std::chrono_literals;
using test::ServerState;
namespace ip = asio::ip;

// An identity whose bytes cannot be used comes back as an error Result with a readable text, so a
// caller can report the reason for a failed start.
TEST(TlsAcceptor, RefusesBytesThatAreNoCertificateAndKey) {
  const identity::Identity broken{"id", {0x30, 0x00}, {0x01, 0x02}};
  const auto tls = tls_acceptor(broken);
  ASSERT_FALSE(tls.ok());
  EXPECT_FALSE(tls.error().empty());
}

// ---- ServerHandle -----------------------------------------------------------------------

class HandleTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kPort = 47811;

  rt::runtime::Runtime runtime;
  std::shared_ptr<test::FakeRdpHost> rdp_host = std::make_shared<test::FakeRdpHost>();
  // The callback reads rdp_host, so that member is declared above this one; members are built in
  // the order they are declared.
  ServerState state{[this](ServerConfig& c) { c.rdp = rdp_host; }};
  // Stands in for the accept loop: waits until it is aborted.
  rt::task::Handle<void> accept_loop = rt::task::spawn(
      runtime.executor(), []() -> asio::awaitable<void> { co_await rt::time::sleep_for(1h); });
  // Declared last because it is built from the members above. It takes the shutdown sender out of
  // `state`, and gets a copy of the loop's handle so that a test can still join the loop itself.
  ServerHandle handle{state.shared, std::move(*state.shutdown), accept_loop, std::nullopt, kPort};
};

TEST_F(HandleTest, RefreshRdpPublishesOnlyAChange) {
  auto seen = state.shared->rdp_watch.subscribe();
  // The last value is `enabled`: it starts false, so the expected availability is Disabled until
  // the test sets it.
  rdp_host->now = {3389, true, false};
  state.edit_settings([](settings::Settings& s) { s.allow_rdp = true; });

  handle.refresh_rdp();
  ASSERT_TRUE(seen.has_changed());
  // borrow_and_update marks the value as seen. Without that, has_changed would stay true after the
  // second refresh even if nothing new had been published.
  EXPECT_EQ(*seen.borrow_and_update(), (rdp::RdpNow{3389, message::RdpAvailability::Disabled}));
  handle.refresh_rdp();
  EXPECT_FALSE(seen.has_changed());

  // Port and setting stay as they were, so the change from Disabled to Ready comes from this flag
  // alone.
  rdp_host->now.enabled = true;
  handle.refresh_rdp();
  ASSERT_TRUE(seen.has_changed());
  EXPECT_EQ(*seen.borrow_and_update(), (rdp::RdpNow{3389, message::RdpAvailability::Ready}));
}

TEST_F(HandleTest, QrLinkCarriesTheHostsCertificateSecretAndPort) {
  const std::string link =
      handle.open_qr_pairing(2min, {ip::make_address_v4("192.168.1.20"), ip::make_address_v4("10.0.0.7")}, "거실 PC");
  const auto parsed = qr::PairQr::parse(link);
  ASSERT_TRUE(parsed) << link;
  EXPECT_EQ(parsed->hosts, (std::vector<qr::Ipv4>{{192, 168, 1, 20}, {10, 0, 0, 7}}));
  EXPECT_EQ(parsed->name, "거실 PC");
  // The link carries the hash of the certificate in the Store's identity, the same identity this
  // server state was built with.
  EXPECT_EQ(parsed->c, state.store->lock()->identity().cert_sha256());
  EXPECT_EQ(parsed->port, kPort);
  // The link's secret opens the window the call opened.
  EXPECT_EQ(state.shared->gate->try_begin_qr(parsed->k, pairing_state::Clock::now()),
            pairing_state::BeginResult::Begun);
}

TEST_F(HandleTest, ShutdownSignalsAbortsTheAcceptLoopAndWaitsForTrackedTasks) {
  const auto shared = state.shared;
  // A session: it ends by itself once it sees the shutdown watch.
  auto member = shared->tracker.spawn(runtime.executor(), [stopping = shared->shutdown]() mutable -> asio::awaitable<bool> {
    // The value is read before the wait, so a stop sent before this task first runs is still
    // noticed. A watch whose sender is gone gives false, which the test tells apart from a real
    // stop.
    while (!*stopping.borrow_and_update()) {
      if (!(co_await stopping.changed()).ok()) co_return false;
    }
    co_return true;
  });

  struct Ends {
    rt::task::JoinResult<bool> member;
    rt::task::JoinResult<void> accept_loop, late;
    std::size_t tracked;
  };
  const Ends ends = runtime.block_on([&]() -> asio::awaitable<Ends> {
    co_await handle.shutdown();
    // Read before any join below, so a zero shows that shutdown() itself waited for the session.
    const std::size_t tracked = shared->tracker.size();
    auto member_end = co_await member.join();
    auto loop_end = co_await accept_loop.join();
    const auto ex = co_await asio::this_coro::executor;
    // Spawned after the shutdown on purpose: its body would finish at once, so an Aborted result
    // can only come from the tracker refusing it.
    auto late = shared->tracker.spawn(ex, []() -> asio::awaitable<void> { co_return; });
    auto late_end = co_await late.join();
    // Named first: g++ 12 frees a braced temporary in a coroutine twice.
    Ends ends{std::move(member_end), std::move(loop_end), std::move(late_end), tracked};
    co_return ends;
  });
  EXPECT_TRUE(*shared->shutdown.borrow());
  EXPECT_EQ(ends.tracked, 0u);  // waited for
  ASSERT_TRUE(ends.member.ok());  // ended by itself, not aborted
  EXPECT_TRUE(*ends.member);
  ASSERT_FALSE(ends.accept_loop.ok());
  EXPECT_EQ(ends.accept_loop.error().kind, rt::task::JoinError::Kind::Aborted);
  ASSERT_FALSE(ends.late.ok());  // the tracker is closed against new members
  EXPECT_EQ(ends.late.error().kind, rt::task::JoinError::Kind::Aborted);
}

}  // namespace
}  // namespace quillmere::server
