// A session set up as the real server sets it up, with this desktop's remote-desktop host:
// every opening is refused before a connection is tried.

#include <gtest/gtest.h>

#include "app/desktop/rdp_host.hpp"
#include "core/service/server_start.hpp"
#include "support/session_fixture.hpp"

namespace quillmere::rdp_host {
namespace {

using namespace session::fixture;
using message::RdpChannelState;
using message::RdpRefusal;

void with_this_host(server_config::ServerConfig& c) {
  test_config(c);
  c.rdp = std::make_shared<DesktopRdpHost>();
}

class ProductionTunnelTest : public SessionTest {
 protected:
  ProductionTunnelTest() : SessionTest(with_this_host, server::production_session_parts()) {}
};

TEST_F(ProductionTunnelTest, EveryOpeningIsRefusedAsUnsupportedOrOff) {
  for (const bool allowed : {true, false}) {
    world.edit_settings([allowed](settings::Settings& s) { s.allow_rdp = allowed; });
    world.shared->rdp_watch.send(server::rdp_now(world.shared->config, *world.store));
    run_test([&]() -> asio::awaitable<void> {
      TestPhone phone = co_await authenticated(test::phone(1));
      {
        const Message open = message::RdpOpen{5};
        co_await phone.send(open);
      }
      const std::string expected =
          json_of(message::RdpState{5, RdpChannelState::Refused, allowed ? RdpRefusal::Unsupported : RdpRefusal::Off});
      bool seen = false;
      for (int i = 0; i < 4 && !seen; ++i) {  // past the status messages after the welcome
        const std::string got = co_await next_text(phone);
        seen = got == expected;
      }
      EXPECT_TRUE(seen) << allowed;
    });
  }
}

}  // namespace
}  // namespace quillmere::rdp_host
