#include "core/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "net/net.hpp"
#include "net/pipe.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "proto/message.hpp"
#include "proto/pairing.hpp"
#include "support/log_capture.hpp"
#include "support/mock_hooks.hpp"
#include "support/server_state.hpp"
#include "support/session_fixture.hpp"
#include "support/test_phone.hpp"

namespace quillmere::session {
namespace {

using namespace fixture;

TEST_F(DeadlineTest, APhoneThatNeverSpeaksIsClosedAtTheHandshakeDeadlineWithNothingSent) {
  run_test([&]() -> asio::awaitable<void> {
    // A TCP peer that sends no TLS byte: the connection is closed, and no byte comes back.
    const auto started = rt::time::Clock::now();
    tcp::socket silent = co_await start_tcp();
    char byte = 0;
    auto [error, n] = co_await asio::async_read(silent, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_GE(rt::time::Clock::now() - started, kHandshake);

    // A phone that finished both handshakes and then says nothing meaningful: the same
    // deadline, counted from before the TLS handshake, ends it without a message.
    TestPhone phone = co_await connect();
    const Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ::testing::IsEmpty());
    EXPECT_EQ(seen.end, ErrorKind::Closed);
  });
}

TEST_F(SessionTest, BeforeHelloEveryOtherMessageDrawsItsErrorAndTheSessionGoesOn) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    struct Case {
      std::string sent;
      std::string answer;
    };
    const std::vector<Case> cases = {
        {"not json", error_text(std::nullopt, ErrorCode::BadRequest)},
        {R"({"type":"ping"})", error_text(std::nullopt, ErrorCode::BadRequest)},  // a required field missing
        {R"({"type":"fly","id":7})", error_text(7, ErrorCode::Unauthorized)},
        {R"({"type":"fly"})", error_text(std::nullopt, ErrorCode::Unauthorized)},
        {json_of(message::Ping{3}), error_text(3, ErrorCode::Unauthorized)},
        {json_of(message::PairReveal{4, "n"}), error_text(4, ErrorCode::BadRequest)},
        {json_of(message::PairAbort{5}), error_text(5, ErrorCode::BadRequest)},
    };
    for (const Case& c : cases) {
      co_await phone.send_text(c.sent);
      EXPECT_EQ(co_await next_text(phone), c.answer) << c.sent;
    }
    const std::vector<std::uint8_t> rdp_frame{'Q', 'M', 'R', '1', 0};
    co_await phone.send_binary(rdp_frame);
    EXPECT_EQ(co_await next_text(phone), error_text(std::nullopt, ErrorCode::BadRequest));

    // Still served: the hello is welcomed, and now unknown kinds are "unsupported".
    const Message hello = hello_of(test::phone(1));
    co_await phone.send(hello);
    EXPECT_TRUE((co_await next_text(phone)).starts_with(R"({"type":"welcome")"));
    (void)co_await phone.recv();  // the relay status
    for (const Case& c : std::vector<Case>{{R"({"type":"fly","id":7})", error_text(7, ErrorCode::Unsupported)},
                                           {json_of(hello_of(test::phone(1), 8)), error_text(8, ErrorCode::Unsupported)},
                                           {json_of(message::Ping{9}), json_of(message::Pong{9})}}) {
      co_await phone.send_text(c.sent);
      EXPECT_EQ(co_await next_text(phone), c.answer) << c.sent;
    }
  });
}

TEST_F(SessionTest, SizeLimitsHoldToTheByte) {
  // A ping padded with spaces to `size` bytes of text.
  const auto padded_ping = [](std::size_t size) {
    std::string text = json_of(message::Ping{1});
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::string text;                  // sent as text when not empty
    std::vector<std::uint8_t> binary;  // else this
    bool served;
  };
  const std::vector<Case> cases = {
      {"text of 65,536", padded_ping(kMaxTextBytes), {}, true},
      {"text of 65,537", padded_ping(kMaxTextBytes + 1), {}, false},
      {"binary of 131,073", {}, std::vector<std::uint8_t>(kMaxMessageBytes + 1, 'x'), false},
  };
  for (const Case& c : cases) {
    run_test([&]() -> asio::awaitable<void> {
      TestPhone phone = co_await authenticated(test::phone(1), ConnKind::Lan, true);
      (void)co_await phone.recv();  // the relay status
      // The computer reads no further than the header of a message it refuses, so the phone sends
      // beside its reading, as a phone does.
      auto ex = co_await asio::this_coro::executor;
      auto sending = rt::task::spawn(rt::task::strand_of(ex), [&]() -> asio::awaitable<void> {
        if (c.text.empty()) {
          (void)co_await phone.send_binary(c.binary);
        } else {
          (void)co_await phone.send_text(c.text);
        }
      });
      if (c.served) {
        EXPECT_EQ(co_await next_text(phone), json_of(message::Pong{1})) << c.name;
        (void)co_await sending.join();
        co_return;
      }
      const Seen seen = co_await until_end(phone);
      (void)co_await sending.join();
      EXPECT_THAT(seen.texts, ::testing::ElementsAre(error_text(std::nullopt, ErrorCode::TooLarge))) << c.name;
    });
  }
}

TEST_F(SessionTest, RefusedHellosGetOneErrorAndTheConnectionEnds) {
  const test::Phone one = test::phone(1);
  const test::Phone two = test::phone(2);
  struct Case {
    const char* name;
    message::Hello hello;
    ErrorCode code;
  };
  std::string padded = one.token_text() + "=";
  std::vector<Case> cases = {
      {"protocol 0", hello_of(one, 5, 0), ErrorCode::ProtoUnsupported},
      {"token of 31 bytes", {5, 1, one.id, pairing::b64(std::vector<std::uint8_t>(31, 1))}, ErrorCode::Unauthorized},
      {"token of 33 bytes", {5, 1, one.id, pairing::b64(std::vector<std::uint8_t>(33, 1))}, ErrorCode::Unauthorized},
      {"padded token", {5, 1, one.id, padded}, ErrorCode::Unauthorized},
      {"another phone's token", {5, 1, one.id, two.token_text()}, ErrorCode::Unauthorized},
      {"unknown device", {5, 1, "phone-9", one.token_text()}, ErrorCode::Unauthorized},
  };
  for (const Case& c : cases) {
    run_test([&]() -> asio::awaitable<void> {
      TestPhone phone = co_await connect();
      const Message hello = c.hello;
      co_await phone.send(hello);
      const Seen seen = co_await until_end(phone);
      EXPECT_THAT(seen.texts, ::testing::ElementsAre(error_text(5, c.code))) << c.name;
      EXPECT_EQ(seen.end, ErrorKind::Closed) << c.name;
    });
  }
}

TEST_F(SessionTest, WelcomeCarriesThisComputerAndAnswersEveryNewerProtocolWithOne) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    const Message hello = hello_of(test::phone(1), 12, 7);
    co_await phone.send(hello);
    const std::string got = co_await next_text(phone);
    const std::string pc_id = world.shared->store->lock()->identity().pc_id;
    EXPECT_EQ(got, json_of(message::Welcome{12, 1, pc_id, "테스트 PC", message::Os::Linux, {}, std::nullopt, {}}));
    EXPECT_EQ(world.shared->active_device(), "phone-1");
  });
}

TEST_F(DeadlineTest, IdleEndsWithByeTimeoutUnlessTheAuthenticatedPhoneKeepsSending) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await authenticated(test::phone(1));
    (void)co_await phone.recv();  // the relay status
    // Pings one after another keep it alive for two idle times.
    const auto started = rt::time::Clock::now();
    for (std::uint64_t id = 1; rt::time::Clock::now() - started < 2 * kIdle; ++id) {
      const Message ping = message::Ping{id};
      co_await phone.send(ping);
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, json_of(message::Pong{id}));
      if (got != json_of(message::Pong{id})) co_return;
    }
    const Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(bye_text(ByeReason::Timeout)));
  });
}

class ReplaceTest : public SessionTest, public ::testing::WithParamInterface<std::uint8_t> {};

// The same phone again, or another one: the earlier session is told "replaced" and ends.
TEST_P(ReplaceTest, AnotherHelloReplacesTheActiveSession) {
  const test::Phone second = test::phone(GetParam());
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone first = co_await authenticated(test::phone(1));
    (void)co_await first.recv();  // the relay status
    TestPhone later = co_await authenticated(second);
    const Seen seen = co_await until_end(first);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(bye_text(ByeReason::Replaced)));
    EXPECT_EQ(world.shared->active_device(), second.id);
    co_await later.send(message::Ping{1});
    (void)co_await later.recv();  // the relay status
    EXPECT_EQ(co_await next_text(later), json_of(message::Pong{1}));

    EXPECT_EQ(test::take_events(events),
              (std::vector<std::string>{"Connected phone-1 폰 1", "Replaced phone-1 " + second.id}));
  });
}

INSTANTIATE_TEST_SUITE_P(SameAndOther, ReplaceTest, ::testing::Values(1, 2));

// One line per connection and one per its end, with the phone's name, the way it came and why it
// ended; a refused hello says why, never repeats the id an unknown phone claims, and a flood of
// one reason is one line.
TEST_F(SessionTest, TheLogTellsEachConnectionItsEndAndEachRefusedHello) {
  test::LogCapture logs(log::get("quillmere_core::session"), 32);
  const std::string claimed = "phone-9 가짜 줄";
  run_test([&]() -> asio::awaitable<void> {
    TestPhone first = co_await authenticated(test::phone(1));
    (void)co_await first.recv();  // the relay status
    TestPhone second = co_await authenticated(test::phone(2));
    (void)co_await until_end(first);
    co_await second.close(1000);
    EXPECT_TRUE(co_await eventually([&] { return logs.count("폰 연결 끊김: 폰 2") == 1; }));

    const std::vector<message::Hello> refused = {
        hello_of(test::phone(1), 5, 0),
        {5, 1, "phone-1", test::phone(2).token_text()},
        {5, 1, claimed, test::phone(1).token_text()},
        {5, 1, claimed, test::phone(1).token_text()},
        {5, 1, "phone-8", test::phone(1).token_text()},
    };
    for (const message::Hello& hello : refused) {
      TestPhone phone = co_await connect();
      const Message sent = hello;
      co_await phone.send(sent);
      (void)co_await until_end(phone);
    }
  });
  settle();
  EXPECT_THAT(logs.messages(), ::testing::UnorderedElementsAre(
                                   "폰 연결: 폰 1 (집 안, 127.0.0.1)", "폰 연결: 폰 2 (집 안, 127.0.0.1)",
                                   "폰 연결 끊김: 폰 1 (다른 연결이 대신함)", "폰 연결 끊김: 폰 2 (폰이 연결을 닫음)",
                                   "연결 거절: 폰(집 안, 127.0.0.1), 프로토콜 버전 0은 지원하지 않음",
                                   "연결 거절: 폰 1(집 안, 127.0.0.1), 토큰이 맞지 않음",
                                   "연결 거절: 모르는 폰(집 안, 127.0.0.1), 짝 맺지 않은 기기"));
  EXPECT_EQ(logs.count("phone-"), 0u);
}

TEST_F(SessionTest, AWakeOnAFreshConnectionIsAnsweredAndTheConnectionEnds) {
  // No adapter host is configured here: a good request is "unsupported", a bad one refused first.
  struct Case {
    const char* name;
    message::Wake request;
    ErrorCode code;
  };
  const test::Phone one = test::phone(1);
  const std::vector<Case> cases = {
      {"good credentials", {4, 1, one.id, one.token_text(), "02:00:00:00:00:99"}, ErrorCode::Unsupported},
      {"unknown device", {4, 1, "phone-9", one.token_text(), "02:00:00:00:00:99"}, ErrorCode::Unauthorized},
  };
  for (const Case& c : cases) {
    run_test([&]() -> asio::awaitable<void> {
      TestPhone phone = co_await connect();
      const Message wake = c.request;
      co_await phone.send(wake);
      const Seen seen = co_await until_end(phone);
      EXPECT_THAT(seen.texts, ::testing::ElementsAre(error_text(4, c.code))) << c.name;
      EXPECT_EQ(seen.end, ErrorKind::Closed) << c.name;
    });
  }
}

TEST_F(SessionTest, TheServerStopReachesSessionsInEveryPhase) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone anonymous = co_await connect();
    TestPhone served = co_await authenticated(test::phone(1));
    (void)co_await served.recv();  // the relay status
    (void)world.shutdown->send(true);
    for (TestPhone* phone : {&anonymous, &served}) {
      const Seen seen = co_await until_end(*phone);
      EXPECT_THAT(seen.texts, ::testing::ElementsAre(bye_text(ByeReason::Shutdown)));
      EXPECT_EQ(seen.end, ErrorKind::Closed);
    }
  });
}

// A router port mapper that is never asked for anything: its presence turns direct status on.
class IdleMapper final : public direct::PortMapper {
 public:
  Result<direct::SocketAddressV4, direct::DirectProblem> open(std::uint16_t) override {
    return Err(direct::DirectProblem::NoGateway);
  }
  void close() override {}
  std::optional<asio::ip::address_v4> gateway() const override { return std::nullopt; }
};

class StatusTest : public SessionTest {
 protected:
  StatusTest()
      : SessionTest([](server_config::ServerConfig& c) {
          test_config(c);
          c.rdp_offered = true;
          c.shared_folder = c.dir / "받은 파일";
          c.port_mapper = std::make_shared<IdleMapper>();
        }) {}
};

TEST_F(StatusTest, WelcomeIsFollowedByEachStatusInOrderAndChangesArePushedOnce) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    const Message hello = hello_of(test::phone(1));
    co_await phone.send(hello);
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(co_await next_text(phone));
    EXPECT_TRUE(got[0].starts_with(R"({"type":"welcome")"));
    EXPECT_EQ(got[1], R"({"type":"relay","enabled":false})");
    EXPECT_EQ(got[2], R"({"type":"rdp","state":"off"})");
    EXPECT_EQ(got[3], R"({"type":"files","state":"ready","resume":true,"access":"read"})");
    EXPECT_EQ(got[4], R"({"type":"direct","enabled":false})");

    // The mapping opens: pushed; the same status again, or a change that reads the same: not.
    const direct::DirectStatus open{direct::DirectStatus::Open{{asio::ip::make_address_v4("203.0.113.5"), 40'000}}};
    world.shared->direct_status.send(open);
    world.shared->direct_status.send(direct::DirectStatus{direct::DirectStatus::Opening{}});
    world.shared->direct_status.send(open);
    world.shared->direct_status.send(direct::DirectStatus{direct::DirectStatus::Off{}});
    world.shared->direct_status.send(direct::DirectStatus{direct::DirectStatus::Failed{direct::DirectProblem::Refused}});
    co_await phone.send(message::Ping{1});
    std::vector<std::string> rest;
    for (;;) {
      rest.push_back(co_await next_text(phone));
      if (rest.back() == json_of(message::Pong{1}) || rest.back().starts_with("error")) break;
    }
    // Each push reflects the status when the session looked; whatever it missed in between, it
    // never repeats the message it sent last.
    for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_NE(rest[i], rest[i - 1]);
    EXPECT_EQ(rest.back(), json_of(message::Pong{1}));
  });
}

class RemoteTest : public SessionTest {
 protected:
  RemoteTest() { allow_remote(true); }

  std::vector<rdp_log::RdpAccess> outside_log() {
    return world.shared->remote_log->with([](rdp_log::RdpLog& log) { return log.entries(); });
  }
};

TEST_F(RemoteTest, AnOutsideSessionKeepsItsLogEntryOpenWhileActiveAndConfirmsItsTunnel) {
  run_test([&]() -> asio::awaitable<void> {
    {
      TestPhone phone = co_await authenticated(test::phone(1), ConnKind::Relay);
      const std::string relay = co_await next_text(phone);
      const auto key = world.shared->store->lock()->relay_key();
      EXPECT_EQ(relay, json_of(message::Relay{true, pairing::b64(key.value())}));
      const auto log = outside_log();
      EXPECT_EQ(log.size(), 1u);
      EXPECT_EQ(log.at(0).device_name, "폰 1");
      EXPECT_TRUE(log.at(0).remote);
      EXPECT_EQ(log.at(0).ended, std::nullopt);
      EXPECT_TRUE(world.shared->active_remote());
    }
    // The phone went away: the session ends, and with it the entry.
    EXPECT_TRUE(co_await eventually([&] { return outside_log().at(0).ended.has_value(); }));
  });
}

TEST_F(RemoteTest, WithdrawingOrRotatingTheKeyEndsOutsideSessions) {
  struct Case {
    const char* name;
    std::function<void(RemoteTest&)> change;
    ByeReason reason;
  };
  const std::vector<Case> cases = {
      {"remote access off", [](RemoteTest& t) { t.allow_remote(false); }, ByeReason::Shutdown},
      {"phone removed", [](RemoteTest& t) { (void)t.world.store->lock()->remove_device("phone-1"); },
       ByeReason::Unpaired},
  };
  test::LogCapture logs(log::get("quillmere_core::session"), 8);
  for (const Case& c : cases) {
    allow_remote(true);
    run_test([&]() -> asio::awaitable<void> {
      TestPhone phone = co_await authenticated(test::phone(1), ConnKind::Relay);
      (void)co_await phone.recv();  // the relay status
      c.change(*this);
      const Seen seen = co_await until_end(phone);
      EXPECT_THAT(seen.texts, ::testing::ElementsAre(bye_text(c.reason))) << c.name;
    });
  }
  settle();
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("폰 연결: 폰 1 (집 밖, 중계)", "폰 연결 끊김: 폰 1 (집 밖 연결을 끔)",
                                                      "폰 연결: 폰 1 (집 밖, 중계)", "폰 연결 끊김: 폰 1 (짝이 지워짐)"));
}

TEST_F(RemoteTest, RefusedOutsideHellosAreLoggedAndNoneIsAnsweredOnceRemoteAccessIsOff) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect(ConnKind::Relay);
    const Message wrong_token = message::Hello{5, 1, "phone-1", test::phone(2).token_text()};
    co_await phone.send(wrong_token);
    Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(error_text(5, ErrorCode::Unauthorized)));
    const auto log = outside_log();
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log.at(0).device_name, "폰 1");
    EXPECT_EQ(log.at(0).device_id, "phone-1");
    EXPECT_EQ(log.at(0).refused, "unauthorized");

    // Remote access goes off while an outside phone is still anonymous: it learns nothing.
    TestPhone late = co_await connect(ConnKind::Relay);
    allow_remote(false);
    const Message hello = hello_of(test::phone(1));
    co_await late.send(hello);
    const Seen unanswered = co_await until_end(late);
    EXPECT_THAT(unanswered.texts, ::testing::IsEmpty());
    EXPECT_EQ(outside_log().size(), 1u);
  });
}

TEST_F(RemoteTest, OutsideConnectionsAreClosedBeforeTlsWhileTheirWayInIsShut) {
  using Status = direct::DirectStatus;
  run_test([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each admitted while its way in was open, started once it had shut: a relayed one after
    // remote access went off, an outside-direct one after the router mapping closed.
    const test::Bytes cert = cert_der();
    auto relayed = permit(ConnKind::Relay);
    allow_remote(false);
    auto relay_end = start(ex, ConnKind::Relay, std::move(relayed));
    const auto relayed_phone = co_await TestPhone::connect(std::move(relay_end), cert, kPhoneWait);
    EXPECT_FALSE(relayed_phone.ok());

    allow_remote(true);
    world.shared->direct_status.send(Status{Status::Open{{asio::ip::make_address_v4("203.0.113.5"), 40'000}}});
    auto direct = permit(ConnKind::Direct);
    world.shared->direct_status.send(Status{Status::Off{}});
    auto direct_end = start(ex, ConnKind::Direct, std::move(direct));
    const auto direct_phone = co_await TestPhone::connect(std::move(direct_end), cert, kPhoneWait);
    EXPECT_FALSE(direct_phone.ok());
  });
}

// The pairing durations. A pairing deadline passes only in the test about it (the fixtures after
// PairingSessionTest); elsewhere it is never reached. The step deadline leaves room for one round
// trip, the confirm deadline for the steps up to the question, the least display time included.
constexpr auto kPairStep = 1s;
constexpr auto kPairConfirm = 3s;
constexpr auto kPairMinShown = 300ms;  // waited for by the phone (shown_long_enough)

struct PairDurations {
  std::chrono::milliseconds step = kUnreached;
  std::chrono::milliseconds confirm = kUnreached;
  std::chrono::milliseconds min_shown = kPairMinShown;
};

// A phone pairing by number: its nonce, and the computer's once the challenge came.
struct NumberPhone {
  pairing::Bytes32 nonce = pairing::random_32();
  pairing::Bytes32 server_nonce{};
};

class PairingSessionTest : public SessionTest {
 public:
  // The number window open for a minute.
  explicit PairingSessionTest(PairDurations d = {})
      : SessionTest([d](server_config::ServerConfig& c) {
          test_config(c);
          c.pair_step = d.step;
          c.pair_confirm = d.confirm;
          c.pair_min_shown = d.min_shown;
        }) {
    gate().open_number(1min, rt::time::Clock::now());
  }

  pairing_state::PairingGate& gate() { return *world.shared->gate; }
  test::FakePairingUi& ui() { return *world.ui; }

  static Message start_of(const NumberPhone& p, std::uint64_t id, std::string name = "폰") {
    return message::PairStart{id, std::move(name), message::Platform::Android,
                              pairing::b64(pairing::commit(p.nonce)), true};
  }

  // pair_start, then the challenge read.
  static asio::awaitable<void> start_number(TestPhone& phone, NumberPhone& p, std::uint64_t id) {
    const Message start = start_of(p, id);
    co_await phone.send(start);
    auto got = co_await phone.recv();
    const auto* m = got.ok() ? std::get_if<Message>(&*got) : nullptr;
    const auto* challenge = m ? std::get_if<message::PairChallenge>(m) : nullptr;
    if (!challenge) throw std::runtime_error("no challenge");
    EXPECT_EQ(challenge->id, id);
    EXPECT_EQ(challenge->pin_digits, 5);
    EXPECT_EQ(challenge->sas_digits, 5);
    p.server_nonce = *pairing::unb64_32(challenge->server_nonce);
  }

  // Waits until the dialogs have had `count` calls.
  asio::awaitable<std::vector<std::string>> ui_calls(std::size_t count) {
    const auto until = rt::time::Clock::now() + kPhoneWait;
    while (ui().calls().size() < count && rt::time::Clock::now() < until) co_await rt::time::sleep_for(5ms);
    co_return ui().calls();
  }

  // Waits until a session that ended has given the gate back.
  asio::awaitable<bool> gate_idle() {
    const auto until = rt::time::Clock::now() + kPhoneWait;
    while (gate().is_busy() && rt::time::Clock::now() < until) co_await rt::time::sleep_for(5ms);
    co_return !gate().is_busy();
  }

  // The reveal; gives the PIN shown beside the confirmation number, which the phone checks.
  asio::awaitable<std::string> reveal(TestPhone& phone, const NumberPhone& p, std::uint64_t id) {
    const std::size_t before = ui().calls().size();
    const Message reveal = message::PairReveal{id, pairing::b64(p.nonce)};
    co_await phone.send(reveal);
    (void)co_await ui_calls(before + 1);
    const std::string code = ui().code();
    const auto cert = world.store->lock()->identity().cert_sha256();
    EXPECT_EQ(code.substr(0, 5), pairing::sas_with(cert, p.nonce, p.server_nonce, 5));
    co_return code.substr(5);
  }

  // Waits until the code has been up for the least display time, as the session counts it. The
  // session notes the time just after the dialog call the phone saw; its answer to a message sent
  // after the reveal shows that it has, and the time counts from there.
  asio::awaitable<void> shown_long_enough(TestPhone& phone) {
    constexpr std::uint64_t kProbe = 90;
    const Message probe = message::Ping{kProbe};
    co_await phone.send(probe);
    EXPECT_EQ(co_await next_text(phone), error_text(kProbe, ErrorCode::BadRequest)) << "refused during the attempt";
    co_await rt::time::sleep_for(world.shared->config.pair_min_shown);
  }

  // A number attempt up to the user's question.
  asio::awaitable<void> up_to_confirm(TestPhone& phone, std::uint64_t entered_id) {
    NumberPhone p;
    co_await start_number(phone, p, 1);
    const std::string pin = co_await reveal(phone, p, 2);
    co_await shown_long_enough(phone);
    const Message entered = message::PairEntered{entered_id, pin};
    const std::size_t before = ui().calls().size();
    co_await phone.send(entered);
    const auto calls = co_await ui_calls(before + 1);
    EXPECT_EQ(calls.back(), "confirm 폰");
  }
};

// The tests of one pairing duration: the step deadline, the confirm deadline, and the least
// display time, never reached there, so that a PIN sent at once is early however slow the machine.
class PairingStepTest : public PairingSessionTest {
 public:
  PairingStepTest() : PairingSessionTest({.step = kPairStep}) {}
};
class PairingConfirmTest : public PairingSessionTest {
 public:
  PairingConfirmTest() : PairingSessionTest({.confirm = kPairConfirm}) {}
};
class EarlyPinTest : public PairingSessionTest {
 public:
  EarlyPinTest() : PairingSessionTest({.min_shown = kUnreached}) {}
};

std::string denied(std::uint64_t id, message::DenyReason r) { return json_of(message::PairDenied{id, r}); }

TEST_F(PairingSessionTest, ANumberPairingEndsInPairOkAndTheSessionIsServedAsTheNewDevice) {
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await connect();
    co_await up_to_confirm(phone, 3);
    EXPECT_TRUE(ui().answer(true));
    auto got = co_await phone.recv();
    const auto* m = got.ok() ? std::get_if<Message>(&*got) : nullptr;
    const auto* ok = m ? std::get_if<message::PairOk>(m) : nullptr;
    if (!ok) throw std::runtime_error("no pair_ok: " + (co_await next_text(phone)));
    EXPECT_EQ(ok->id, 3u);
    EXPECT_EQ(ok->device_id.size(), 36u);
    EXPECT_EQ(ok->pc_id, world.store->lock()->identity().pc_id);
    const auto token = pairing::unb64_32(ok->token);
    if (!token) throw std::runtime_error("no token");
    const auto device = world.store->lock()->verify(ok->device_id, *token);
    EXPECT_TRUE(device && device->name == "폰") << "the device is saved with the token's hash";

    // No welcome: the status pushes, then requests are served.
    EXPECT_TRUE((co_await next_text(phone)).starts_with(R"({"type":"relay")"));
    const Message ping = message::Ping{4};
    co_await phone.send(ping);
    EXPECT_EQ(co_await next_text(phone), json_of(message::Pong{4}));
    EXPECT_EQ(test::take_events(events), std::vector<std::string>{"Connected " + ok->device_id + " 폰"});
    EXPECT_EQ(ui().calls().back(), "close_code");
    EXPECT_EQ(ui().last_close_completed(), true);
    EXPECT_FALSE(gate().is_busy());
    // A success closes the windows: the next start finds them closed.
    auto preempted = gate().preempted();
    EXPECT_EQ(gate().try_begin(rt::time::Clock::now(), preempted), pairing_state::BeginResult::Closed);
  });
}

TEST_F(PairingStepTest, AStepDeadlinePassingDeniesWithTheLatestIdAndEndsTheSession) {
  test::LogCapture logs(log::get("quillmere_core::pairing"), 8);
  run_test([&]() -> asio::awaitable<void> {
    // No reveal: a ping during the attempt is refused, and its id is the one the denial carries.
    TestPhone phone = co_await connect();
    NumberPhone p;
    co_await start_number(phone, p, 1);
    const Message ping = message::Ping{5};
    co_await phone.send(ping);
    EXPECT_EQ(co_await next_text(phone), error_text(5, ErrorCode::BadRequest));
    const Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(denied(5, message::DenyReason::Timeout)));
    EXPECT_TRUE(co_await gate_idle());
    EXPECT_THAT(ui().calls(), ::testing::IsEmpty()) << "nothing was shown";
  });
  settle();
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("짝 맺기(숫자): 폰, 시간 초과"));
}

TEST_F(PairingConfirmTest, AQuestionLeftUnansweredIsTakenDownAtTheConfirmDeadline) {
  run_test([&]() -> asio::awaitable<void> {
    // No answer from the user: the dialog goes, counted from the start of the attempt, and the
    // denial carries the latest id.
    TestPhone waiting = co_await connect();
    co_await up_to_confirm(waiting, 3);
    const Seen seen = co_await until_end(waiting);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(denied(3, message::DenyReason::Timeout)));
    EXPECT_TRUE(co_await gate_idle());
    EXPECT_EQ(ui().calls().back(), "close_code");
  });
}

TEST_F(PairingSessionTest, StartsThatCannotBeginAreAnsweredAndLeaveTheGateIdle) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    NumberPhone p;
    struct Case {
      Message sent;
      std::string answer;
    };
    auto start_with = [&](std::uint64_t id, std::string commit, bool pin) -> Message {
      return message::PairStart{id, "old  폰", message::Platform::Ios, std::move(commit), pin};
    };
    const std::string commit = pairing::b64(pairing::commit(p.nonce));
    const std::string short_commit = pairing::b64(std::vector<std::uint8_t>(31, 1));
    const std::string long_commit = pairing::b64(std::vector<std::uint8_t>(33, 1));
    const std::vector<Case> cases = {
        {start_with(1, short_commit, true), error_text(1, ErrorCode::BadRequest)},
        {start_with(2, long_commit, true), error_text(2, ErrorCode::BadRequest)},
        // An app too old for the number method; the desktop hears of it once per window.
        {start_with(3, commit, false), denied(3, message::DenyReason::UpdateRequired)},
        {start_with(4, commit, false), denied(4, message::DenyReason::UpdateRequired)},
        {message::PairQr{5, "폰", message::Platform::Ios, pairing::b64(std::vector<std::uint8_t>(15, 1)),
                         pairing::b64(p.nonce)},
         error_text(5, ErrorCode::BadRequest)},
        {message::PairQr{6, "폰", message::Platform::Ios, pairing::b64(std::vector<std::uint8_t>(16, 1)),
                         pairing::b64(std::vector<std::uint8_t>(31, 1))},
         error_text(6, ErrorCode::BadRequest)},
        {message::PairQr{7, "폰", message::Platform::Ios, pairing::b64(std::vector<std::uint8_t>(16, 1)),
                         pairing::b64(p.nonce)},
         denied(7, message::DenyReason::Closed)},  // no QR window
    };
    for (const Case& c : cases) {
      co_await phone.send(c.sent);
      EXPECT_EQ(co_await next_text(phone), c.answer) << json_of(c.sent);
      EXPECT_FALSE(gate().is_busy()) << json_of(c.sent);
    }
    EXPECT_THAT(ui().calls(), ::testing::ElementsAre("outdated old 폰"));

    // A second phone while an attempt runs is busy.
    co_await start_number(phone, p, 8);
    TestPhone second = co_await connect();
    const Message second_start = start_of(NumberPhone{}, 1);
    co_await second.send(second_start);
    EXPECT_EQ(co_await next_text(second), denied(1, message::DenyReason::Busy));

    // A closed window: five "closed" from one address, then "rate_limited", even once it opens.
    const Message abort = message::PairAbort{9};
    co_await phone.send(abort);
    EXPECT_TRUE(co_await gate_idle());  // the other session has taken the abort
    co_await second.send(second_start);
    EXPECT_TRUE((co_await next_text(second)).starts_with(R"({"type":"pair_challenge")"));
    co_await second.close(1000);
    gate().close_number();
    for (std::uint64_t id = 10; id < 15; ++id) {
      co_await phone.send(start_of(p, id));
      EXPECT_EQ(co_await next_text(phone), denied(id, message::DenyReason::Closed));
    }
    co_await phone.send(start_of(p, 15));
    EXPECT_EQ(co_await next_text(phone), error_text(15, ErrorCode::RateLimited));
    gate().open_number(1min, rt::time::Clock::now());
    co_await phone.send(start_of(p, 16));
    EXPECT_EQ(co_await next_text(phone), error_text(16, ErrorCode::RateLimited));
  });
}

TEST_F(EarlyPinTest, StepsOutOfOrderAreRefusedAndEarlyPinsAndWrongNoncesRejected) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    NumberPhone p;
    co_await start_number(phone, p, 1);
    // Out of order: refused, the attempt goes on.
    const Message early_entered = message::PairEntered{2, std::string("00000")};
    co_await phone.send(early_entered);
    EXPECT_EQ(co_await next_text(phone), error_text(2, ErrorCode::BadRequest));
    const std::string pin = co_await reveal(phone, p, 3);
    const Message second_reveal = message::PairReveal{4, pairing::b64(p.nonce)};
    co_await phone.send(second_reveal);
    EXPECT_EQ(co_await next_text(phone), error_text(4, ErrorCode::BadRequest));
    // The right PIN before the code was up long enough.
    const Message too_soon = message::PairEntered{5, pin};
    co_await phone.send(too_soon);
    EXPECT_EQ(co_await next_text(phone), denied(5, message::DenyReason::Rejected));
    EXPECT_FALSE(gate().is_busy());

    // A fresh attempt on the same connection, the window still open: a nonce that does not match
    // the commitment.
    NumberPhone again;
    co_await start_number(phone, again, 6);
    const Message bad_reveal = message::PairReveal{7, pairing::b64(p.nonce)};
    co_await phone.send(bad_reveal);
    EXPECT_EQ(co_await next_text(phone), denied(7, message::DenyReason::Rejected));
    EXPECT_THAT(ui().calls(), ::testing::ElementsAre(::testing::StartsWith("show_code"), "close_code"));
  });
}

TEST_F(PairingSessionTest, AWrongPinInTimeIsRejectedAndClosesTheWindow) {
  test::LogCapture logs(log::get("quillmere_core::pairing"), 8);
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    NumberPhone p;
    co_await start_number(phone, p, 1);
    std::string pin = co_await reveal(phone, p, 2);
    co_await shown_long_enough(phone);
    pin[0] = pin[0] == '9' ? '0' : static_cast<char>(pin[0] + 1);
    const Message wrong = message::PairEntered{3, pin};
    co_await phone.send(wrong);
    EXPECT_EQ(co_await next_text(phone), denied(3, message::DenyReason::Rejected));
    co_await phone.send(start_of(p, 4));
    EXPECT_EQ(co_await next_text(phone), denied(4, message::DenyReason::Closed));
    EXPECT_THAT(ui().calls(), ::testing::ElementsAre(::testing::StartsWith("show_code"), "close_code"));
  });
  settle();
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("짝 맺기(숫자): 폰, PIN이 틀림",
                                                      "짝 맺기 거절: 폰(집 안, 127.0.0.1), 짝 맺기 창이 닫혀 있음"));
}

TEST_F(PairingSessionTest, AQrStartPreemptsANumberAttemptWaitingForItsPinAndCompletes) {
  test::LogCapture logs(log::get("quillmere_core::pairing"), 8);
  run_test([&]() -> asio::awaitable<void> {
    TestPhone number = co_await connect();
    NumberPhone p;
    co_await start_number(number, p, 1);
    (void)co_await reveal(number, p, 2);

    const pairing_state::Secret secret = gate().open_qr(1min, rt::time::Clock::now());
    const pairing::Bytes32 nonce = pairing::random_32();
    TestPhone qr = co_await connect();
    const Message pair_qr = message::PairQr{9, "QR 폰", message::Platform::Ios, pairing::b64(secret), pairing::b64(nonce)};
    co_await qr.send(pair_qr);
    EXPECT_EQ(co_await next_text(number), denied(2, message::DenyReason::Busy));
    const auto cert = world.store->lock()->identity().cert_sha256();
    const auto calls = co_await ui_calls(3);
    EXPECT_THAT(calls, ::testing::ElementsAre(::testing::StartsWith("show_code"), "close_code",
                                              "confirm_qr QR 폰 " + pairing::qr_code(cert, secret, nonce)));
    // The stepped-aside phone may start again, but the QR start closed the number window.
    co_await number.send(start_of(p, 3));
    EXPECT_EQ(co_await next_text(number), denied(3, message::DenyReason::Closed));

    EXPECT_TRUE(ui().answer(true));
    EXPECT_TRUE((co_await next_text(qr)).starts_with(R"({"type":"pair_ok","id":9,)"));
    // The secret is used up.
    TestPhone late = co_await connect();
    co_await late.send(pair_qr);
    EXPECT_EQ(co_await next_text(late), denied(9, message::DenyReason::Closed));
  });
  settle();
  // The late QR start is refused for the same reason as the number start within the minute: it
  // is counted, not logged.
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("짝 맺기(숫자): 폰, QR 짝 맺기에 자리를 내줌",
                                                      "짝 맺기 거절: 폰(집 안, 127.0.0.1), 짝 맺기 창이 닫혀 있음",
                                                      "짝 맺기(QR): QR 폰, 짝 맺음"));
}

TEST_F(PairingSessionTest, AVerifiedNumberAttemptIsNotPreemptedAndADeclinedOneLeavesTheConnectionAnonymous) {
  test::LogCapture logs(log::get("quillmere_core::pairing"), 8);
  run_test([&]() -> asio::awaitable<void> {
    TestPhone number = co_await connect();
    co_await up_to_confirm(number, 3);
    const pairing_state::Secret secret = gate().open_qr(1min, rt::time::Clock::now());
    TestPhone qr = co_await connect();
    const Message pair_qr =
        message::PairQr{9, "QR 폰", message::Platform::Ios, pairing::b64(secret), pairing::b64(pairing::random_32())};
    co_await qr.send(pair_qr);
    EXPECT_EQ(co_await next_text(qr), denied(9, message::DenyReason::Busy));

    EXPECT_TRUE(ui().answer(false));
    EXPECT_EQ(co_await next_text(number), denied(3, message::DenyReason::Rejected));
    EXPECT_EQ(logs.count("짝 맺기(숫자): 폰, PC에서 받지 않음"), 1u);
    EXPECT_EQ(logs.count("짝 맺기 거절: QR 폰(집 안, 127.0.0.1), 다른 짝 맺기가 진행 중"), 1u);
    EXPECT_FALSE(gate().is_busy());
    // Anonymous again: a hello is served, then the handshake deadline no longer applies.
    const Message hello = hello_of(test::phone(1));
    co_await number.send(hello);
    EXPECT_TRUE((co_await next_text(number)).starts_with(R"({"type":"welcome")"));
  });
  settle();
}

TEST_F(PairingSessionTest, PairingIsRefusedOverRemoteConnectionsAndRecorded) {
  run_test([&]() -> asio::awaitable<void> {
    allow_remote(true);
    TestPhone phone = co_await connect(ConnKind::Relay);
    NumberPhone p;
    co_await phone.send(start_of(p, 1));
    EXPECT_EQ(co_await next_text(phone), error_text(1, ErrorCode::Unauthorized));
    const Message pair_qr = message::PairQr{2, "폰", message::Platform::Ios, pairing::b64(std::vector<std::uint8_t>(16, 1)),
                                            pairing::b64(p.nonce)};
    co_await phone.send(pair_qr);
    EXPECT_EQ(co_await next_text(phone), error_text(2, ErrorCode::Unauthorized));
    EXPECT_FALSE(gate().is_busy());
    const auto entries = world.remote_entries();
    EXPECT_FALSE(entries.empty());
    for (const auto& e : entries) {
      EXPECT_EQ(e.refused, "pairing");
      EXPECT_EQ(e.device_name, server::kUnknownPhone);
    }
  });
}

TEST_F(PairingSessionTest, ADeviceThatCannotBeSavedIsRejectedLoggedAndEndsTheSession) {
  test::LogCapture logs(log::get("quillmere_core::pairing"), 8);
  // A folder in the device file's place: the rename of a new device list over it fails.
  std::filesystem::remove(world.dir() / "devices.json");
  std::filesystem::create_directories(world.dir() / "devices.json" / "in-the-way");
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    co_await up_to_confirm(phone, 3);
    EXPECT_TRUE(ui().answer(true));
    const Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ::testing::ElementsAre(denied(3, message::DenyReason::Rejected)));
    EXPECT_TRUE(co_await gate_idle());
  });
  settle();
  EXPECT_EQ(ui().calls().back(), "close_code");
  EXPECT_EQ(ui().last_close_completed(), false) << "accepted but not saved: not a completed pairing";
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines.front().find("[error]"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("짝 맺은 폰을 저장하지 못했습니다: "), std::string::npos) << lines.front();
  EXPECT_EQ(logs.messages().back(), "짝 맺기(숫자): 폰, 저장하지 못함");
  EXPECT_EQ(world.store->lock()->devices().size(), 2u) << "the live list is unchanged";
}

// Every pairing is one line with its method and outcome, and nothing secret reaches the log: not
// the PIN or the confirmation number, the QR secret or code, the nonces, or the token.
TEST_F(PairingSessionTest, PairingsAreLoggedWithMethodAndOutcomeAndNeverWithASecret) {
  std::vector<std::unique_ptr<test::LogCapture>> logs;
  for (const char* name : {"quillmere_core::pairing", "quillmere_core::session", "quillmere_core::server"}) {
    logs.push_back(std::make_unique<test::LogCapture>(log::get(name), 32));
  }
  std::vector<std::string> secrets;
  const auto token_of = [](const test::Incoming& got) -> std::string {
    const auto* m = std::get_if<Message>(&got);
    const auto* ok = m ? std::get_if<message::PairOk>(m) : nullptr;
    if (!ok) throw std::runtime_error("no pair_ok");
    return ok->token;
  };
  run_test([&]() -> asio::awaitable<void> {
    // By number, accepted.
    TestPhone number = co_await connect();
    NumberPhone p;
    co_await start_number(number, p, 1);
    const std::string pin = co_await reveal(number, p, 2);
    const std::string code = ui().code();
    co_await shown_long_enough(number);
    const std::size_t before = ui().calls().size();
    const Message entered = message::PairEntered{3, pin};
    co_await number.send(entered);
    (void)co_await ui_calls(before + 1);
    EXPECT_TRUE(ui().answer(true));
    auto got = co_await number.recv();
    if (!got.ok()) throw std::runtime_error("no answer");
    secrets = {pin, code, code.substr(0, 5), pairing::b64(p.nonce), pairing::b64(pairing::commit(p.nonce)),
               pairing::b64(p.server_nonce), token_of(*got)};

    // By QR, accepted: the new phone takes the place of the first.
    const pairing_state::Secret secret = gate().open_qr(1min, rt::time::Clock::now());
    const pairing::Bytes32 nonce = pairing::random_32();
    TestPhone qr = co_await connect();
    const Message pair_qr = message::PairQr{9, "QR 폰", message::Platform::Ios, pairing::b64(secret), pairing::b64(nonce)};
    const std::size_t asked_before = ui().calls().size();
    co_await qr.send(pair_qr);
    (void)co_await ui_calls(asked_before + 1);
    EXPECT_TRUE(ui().answer(true));
    got = co_await qr.recv();
    if (!got.ok()) throw std::runtime_error("no answer");
    const auto cert = world.store->lock()->identity().cert_sha256();
    for (std::string s : {pairing::b64(secret), pairing::qr_code(cert, secret, nonce), pairing::b64(nonce), token_of(*got)}) {
      secrets.push_back(std::move(s));
    }
    (void)co_await until_end(number);

    // The success closed the windows: the next start is refused.
    TestPhone late = co_await connect();
    co_await late.send(start_of(NumberPhone{}, 1));
    EXPECT_EQ(co_await next_text(late), denied(1, message::DenyReason::Closed));
  });
  settle();
  EXPECT_THAT(logs[0]->messages(), ::testing::ElementsAre("짝 맺기(숫자): 폰, 짝 맺음", "짝 맺기(QR): QR 폰, 짝 맺음",
                                                          "짝 맺기 거절: 폰(집 안, 127.0.0.1), 짝 맺기 창이 닫혀 있음"));
  EXPECT_THAT(logs[1]->messages(),
              ::testing::IsSupersetOf({"폰 연결: 폰 (집 안, 127.0.0.1)", "폰 연결: QR 폰 (집 안, 127.0.0.1)",
                                       "폰 연결 끊김: 폰 (다른 연결이 대신함)"}));
  ASSERT_EQ(secrets.size(), 11u);
  for (const auto& capture : logs) {
    for (const std::string& line : capture->messages()) {
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(PairingSessionTest, AConnectionThatEndsDuringAnAttemptGivesTheGateBack) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await connect();
    NumberPhone p;
    co_await start_number(phone, p, 1);
    (void)co_await reveal(phone, p, 2);
    co_await phone.close(1000);
    EXPECT_TRUE(co_await gate_idle());
    EXPECT_THAT(ui().calls(), ::testing::ElementsAre(::testing::StartsWith("show_code"), "close_code"));
    TestPhone next = co_await connect();
    co_await start_number(next, p, 1);  // the gate is idle again
  });
}

}  // namespace
}  // namespace quillmere::session
