#include "core/session/wake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "platform/fakes/fake_lan_host.hpp"
#include "support/server_state.hpp"

namespace quillmere::wake {
namespace {

namespace asio = boost::asio;
using lan_host::Adapter;
using lan_host::kIpv4Adapter;
using message::ErrorCode;
using server::ConnKind;

constexpr lan_host::Mac kAdapterMac{2, 0, 0, 0, 0, 1};
const std::string kTarget = "02:00:00:00:00:99";

// Two adapters with local addresses: one wake sends three packets from each.
std::shared_ptr<lan_host::FakeLanHost> two_adapters() {
  return std::make_shared<lan_host::FakeLanHost>(std::vector<Adapter>{
      Adapter{kIpv4Adapter, kAdapterMac, {192, 168, 1, 5}, 24},
      Adapter{kIpv4Adapter, kAdapterMac, {10, 0, 0, 5}, 8},
  });
}

class WakeTest : public ::testing::Test {
 protected:
  explicit WakeTest(std::shared_ptr<lan_host::FakeLanHost> host = two_adapters())
      : host(host), state([host](server_config::ServerConfig& c) { c.lan = host; }) {
    state.pair(test::phone(1));
    state.pair(test::phone(2));
  }

  message::Wake request(const test::Phone& p, std::uint64_t id = 3) {
    return message::Wake{id, 1, p.id, p.token_text(), kTarget};
  }

  // The one answer of a request, as JSON.
  std::string answer(const message::Wake& r, ConnKind kind = ConnKind::Lan) {
    auto [tx, rx] = rt::queue::bounded<net::ws::Message>(outbound::kControlQueueMessages);
    runtime.block_on([&]() -> asio::awaitable<void> { co_await wake_request(r, *state.shared, tx, kind); });
    auto m = rx.try_recv();
    EXPECT_TRUE(m.ok());
    EXPECT_FALSE(rx.try_recv().ok()) << "more than one answer";
    return m.ok() ? m->data : "";
  }

  static std::string error(std::uint64_t id, ErrorCode code) { return message::encode(message::Error{id, code}); }

  rt::runtime::Runtime runtime;
  std::shared_ptr<lan_host::FakeLanHost> host;
  test::ServerState state;
};

TEST_F(WakeTest, AGoodRequestSendsFromEveryLocalAdapterAndIsAnsweredWithTheCount) {
  EXPECT_EQ(answer(request(test::phone(1))), message::encode(message::WakeOk{3, 2}));
  EXPECT_EQ(host->sent().size(), 6u);
  EXPECT_TRUE(state.remote_entries().empty());  // nothing is logged for the local network

  // From outside the home, the wake is recorded under the phone's name.
  EXPECT_EQ(answer(request(test::phone(1), 4), ConnKind::Relay), message::encode(message::WakeOk{4, 2}));
  const auto log = state.remote_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].device_name, "폰 1");
  EXPECT_EQ(log[0].event, "wake");
}

TEST_F(WakeTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    message::Wake request;
    ErrorCode code;
  };
  const test::Phone one = test::phone(1);
  const std::vector<Case> cases = {
      {"protocol 0 comes before the token", {5, 0, one.id, "not a token", "zz"}, ErrorCode::ProtoUnsupported},
      {"token of 31 bytes", {5, 1, one.id, pairing::b64(std::vector<std::uint8_t>(31, 1)), kTarget},
       ErrorCode::Unauthorized},
      {"another phone's token", {5, 1, one.id, test::phone(2).token_text(), kTarget}, ErrorCode::Unauthorized},
      {"unknown device", {5, 1, "phone-9", one.token_text(), kTarget}, ErrorCode::Unauthorized},
      {"MAC text that does not parse", {5, 1, one.id, one.token_text(), "02:00:00:00:00"}, ErrorCode::BadRequest},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.request), error(5, c.code)) << c.name;
  EXPECT_TRUE(host->sent().empty());
  EXPECT_TRUE(state.remote_entries().empty());

  // From outside, a refusal of the credentials is recorded.
  EXPECT_EQ(answer(cases[3].request, ConnKind::Direct), error(5, ErrorCode::Unauthorized));
  const auto log = state.remote_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].refused, "unauthorized");
  EXPECT_EQ(log[0].device_name, server::kUnknownPhone);
}

TEST_F(WakeTest, TheEleventhWakeOfADeviceWithinAMinuteIsRateLimited) {
  for (std::uint64_t id = 1; id <= 10; ++id) {
    EXPECT_EQ(answer(request(test::phone(1), id)), message::encode(message::WakeOk{id, 2}));
  }
  EXPECT_EQ(answer(request(test::phone(1), 11)), error(11, ErrorCode::RateLimited));
  // Another device has its own window.
  EXPECT_EQ(answer(request(test::phone(2), 12)), message::encode(message::WakeOk{12, 2}));
}

TEST_F(WakeTest, NoAdapterThatSendsIsUnsupported) {
  host->fail_sends_from({192, 168, 1, 5});
  host->fail_sends_from({10, 0, 0, 5});
  EXPECT_EQ(answer(request(test::phone(1))), error(3, ErrorCode::Unsupported));
}

class WakeWithoutAdapters : public WakeTest {
 protected:
  WakeWithoutAdapters() : WakeTest(nullptr) {}
};

TEST_F(WakeWithoutAdapters, IsUnsupportedAfterTheCredentialsAreChecked) {
  EXPECT_EQ(answer(request(test::phone(1))), error(3, ErrorCode::Unsupported));
  EXPECT_EQ(answer(message::Wake{3, 1, "phone-9", test::phone(1).token_text(), kTarget}),
            error(3, ErrorCode::Unauthorized));
}

}  // namespace
}  // namespace quillmere::wake
