// The authenticated phone's requests and the session's other sources: screen views, input, power,
// the remote-desktop tunnel and file transfers, each driven through its stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/session/outbound.hpp"
#include "core/session/session.hpp"
#include "core/session/status.hpp"
#include "net/pipe.hpp"
#include "proto/frame.hpp"
#include "proto/message.hpp"
#include "support/log_capture.hpp"
#include "support/mock_hooks.hpp"
#include "support/session_fakes.hpp"
#include "support/session_fixture.hpp"

namespace quillmere::session {
namespace {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrictMock;
using message::ViewStateKind;

// A remote-desktop host whose facts the test sets.
class TestRdpHost final : public rdp::RdpHost {
 public:
  rdp::RdpFacts facts() override {
    std::lock_guard lock(mutex_);
    return facts_;
  }
  void set(rdp::RdpFacts facts) {
    std::lock_guard lock(mutex_);
    facts_ = facts;
  }

 private:
  std::mutex mutex_;
  rdp::RdpFacts facts_{3390, true, true};
};

// Made before the session fixture, which hands them to the server.
struct Hooks {
  test::FakeViews views;
  test::FakeRdp rdp{1};
  test::FakeFiles files;
  std::shared_ptr<test::MockScreen> screen = std::make_shared<test::MockScreen>();
  std::shared_ptr<test::MockEncoders> encoders = std::make_shared<test::MockEncoders>();
  std::shared_ptr<StrictMock<test::MockInput>> input = std::make_shared<StrictMock<test::MockInput>>();
  std::shared_ptr<StrictMock<test::MockPower>> power = std::make_shared<StrictMock<test::MockPower>>();
  std::shared_ptr<TestRdpHost> rdp_host = std::make_shared<TestRdpHost>();

  Hooks() { EXPECT_CALL(*input, can_open_url()).Times(::testing::AnyNumber()); }

  server::SessionParts parts() { return {views.runner(), rdp.maker(), files.maker()}; }
  ServerState::Adjust adjust() {
    return [this](server_config::ServerConfig& c) {
      test_config(c);
      c.screen = screen;
      c.video = encoders;
      c.input = input;
      c.power = power;
      c.rdp = rdp_host;
      c.rdp_offered = true;
      c.shared_folder = c.dir / "받은 파일";
    };
  }
};

class ServeTest : public Hooks, public SessionTest {
 protected:
  ServeTest() : SessionTest(adjust(), parts()) {
    world.edit_settings([](settings::Settings& s) {
      s.allow_rdp = true;
      s.file_access = settings::FileAccess::Both;
    });
    refresh();
  }

  // Publishes the settings' remote-desktop and file state, as the service does after a change.
  void refresh() {
    world.shared->rdp_watch.send(server::rdp_now(world.shared->config, *world.store));
    world.shared->refresh_files();
  }

  // An authenticated phone past the status messages that follow its welcome.
  asio::awaitable<TestPhone> served(ConnKind kind = ConnKind::Lan) {
    TestPhone phone = co_await authenticated(test::phone(1), kind);
    for (const char* status : {"relay", "rdp", "files"}) {
      const std::string got = co_await next_text(phone);
      if (!got.starts_with(std::string(R"({"type":")") + status)) throw std::runtime_error("not " + std::string(status) + ": " + got);
    }
    co_return std::move(phone);
  }

  // The messages up to the pong of a ping sent now: what the session had queued before it.
  static asio::awaitable<std::vector<std::string>> until_pong(TestPhone& phone, std::uint64_t id) {
    {
      const Message sent_now = message::Ping{id};
      co_await phone.send(sent_now);
    }
    std::vector<std::string> got;
    const std::string pong = json_of(message::Pong{id});
    for (std::string text = co_await next_text(phone); text != pong; text = co_await next_text(phone)) {
      got.push_back(text);
      if (text.starts_with("error:")) break;
    }
    co_return got;
  }

  // rdp_open `id`; true once the channel was asked to connect.
  asio::awaitable<bool> connecting(TestPhone& phone, std::uint64_t id) {
    const Message open = message::RdpOpen{id};
    co_await phone.send(open);
    const std::string call = "connect " + std::to_string(id);
    const bool asked = co_await eventually([&] { return rdp.last_call().starts_with(call); });
    co_return asked;
  }

  // The same, then the attempt connects; true once the tunnel is open.
  asio::awaitable<bool> open_tunnel(TestPhone& phone, std::uint64_t id) {
    const bool asked = co_await connecting(phone, id);
    rdp.connected(id);
    const std::string call = "open " + std::to_string(id);
    const bool opened = co_await eventually([&] { return rdp.last_call() == call; });
    co_return asked && opened;
  }
};

message::ViewStart view_start(std::uint64_t id, std::optional<std::string> codec = std::nullopt) {
  return {id, 2000, 0, 9, 24, std::move(codec)};
}

std::string view_state(std::optional<std::uint64_t> id, ViewStateKind state) {
  return json_of(message::ViewState{id, state});
}

std::string binary(std::size_t size) { return "binary " + std::to_string(size); }

TEST_F(ServeTest, AViewRunsUntilStoppedAndNothingOfAStoppedViewReachesThePhone) {
  test::LogCapture logs(log::get("quillmere_core::session"), 16);
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();
    EXPECT_THAT(test::take_events(events), ElementsAre("Connected phone-1 폰 1"));

    // The phone's sizes are brought within bounds; an encoder is handed over for H.264 only.
    {
      const Message sent_now = view_start(5, "h264");
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 1; }));
    auto& first = views.at(0);
    EXPECT_EQ(first.params, (view::ViewParams{1280, 1, 5, 24, true}));
    EXPECT_TRUE(first.encoder);
    EXPECT_EQ(first.tuning, status::view_tuning(ConnKind::Lan, world.shared->config.view_tuning, {}, {}));

    // Frames go out as they come; a state drops the frame not yet written and is pushed.
    (void)first.out.try_send({view::ViewOutput::Still{view::Bytes(10, 1)}});
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, binary(10));
    }
    auto [delivered, written] = rt::oneshot::channel<Unit>();
    (void)first.out.try_send({view::ViewOutput::Video{view::Bytes(12, 2), std::move(delivered)}});
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, binary(12));
    }
    const bool acknowledged = (co_await std::move(written).recv()).ok();
    EXPECT_TRUE(acknowledged) << "a written video frame is acknowledged";
    (void)first.out.try_send({view::ViewOutput::State{5, ViewStateKind::Streaming}});
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, view_state(5, ViewStateKind::Streaming));
    }
    // A second start replaces the view without a new ViewStarted; the old view's queue is gone.
    {
      const Message sent_now = view_start(6, "jpeg");
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 2 && !views.running(0); }));
    EXPECT_FALSE(views.at(1).params.h264);
    EXPECT_FALSE(views.at(1).encoder);
    EXPECT_FALSE(first.out.try_send({view::ViewOutput::Still{view::Bytes(10, 1)}}).ok());

    // view_stop: the view ends, ViewStopped, and the answer carries the request's id.
    {
      const Message sent_now = message::ViewStop{7};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, view_state(7, ViewStateKind::Stopped));
    }
    EXPECT_TRUE(co_await eventually([&] { return !views.running(1); }));
    EXPECT_FALSE(views.at(1).out.try_send({view::ViewOutput::Still{view::Bytes(10, 1)}}).ok());

    // A view that ends by itself: ViewStopped, and nothing is said to the phone.
    {
      const Message sent_now = view_start(8);
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 3; }));
    (void)views.at(2).out.try_send({view::ViewOutput::Ended{}});
    {
      const std::vector<std::string> got_now = co_await until_pong(phone, 9);
      EXPECT_THAT(got_now, ::testing::IsEmpty());
    }
    EXPECT_TRUE(co_await eventually([&] { return !views.running(2); }));
    // One ViewStarted per view that began while none ran; one ViewStopped per view that ended.
    EXPECT_THAT(test::take_events(events), ElementsAre("ViewStarted phone-1", "ViewStopped phone-1",
                                                       "ViewStarted phone-1", "ViewStopped phone-1"));
  });
  settle();
  // And one line each, with the codec the view began with and why it ended.
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({"화면 보기 시작: 폰 1 (H.264)", "화면 보기 끝: 폰 1 (폰이 멈춤)",
                                                        "화면 보기 시작: 폰 1 (JPEG)",
                                                        "화면 보기 끝: 폰 1 (화면 보기가 끝남)"}));
  EXPECT_EQ(logs.count("화면 보기 "), 4u);
}

TEST_F(ServeTest, AViewStartIsDeniedWhileViewingIsSwitchedOff) {
  test::LogCapture logs(log::get("quillmere_core::session"), 8);
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    world.edit_settings([](settings::Settings& s) { s.allow_screen_view = false; });
    {
      const Message sent_now = view_start(3);
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, view_state(3, ViewStateKind::Denied));
    }
    EXPECT_EQ(views.count(), 0u);
  });
  settle();
  EXPECT_EQ(logs.count("화면 보기 거절: 폰 1, 화면 보기를 허락하지 않음"), 1u);
}

class NoScreenTest : public Hooks, public SessionTest {
 protected:
  NoScreenTest() : SessionTest(test_config, parts()) {}
};

TEST_F(NoScreenTest, WithoutHooksViewsInputAndPowerAreUnsupported) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await authenticated(test::phone(1));
    (void)co_await phone.recv();  // the relay status
    const std::vector<Message> sent = {view_start(3), message::MouseMove{1, 2},
                                       message::Power{4, "lock"}};
    for (const Message& m : sent) co_await phone.send(m);
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, error_text(3, ErrorCode::Unsupported));
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, error_text(std::nullopt, ErrorCode::Unsupported));
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, error_text(4, ErrorCode::Unsupported));
    }
    EXPECT_EQ(views.count(), 0u);
  });
}

TEST_F(ServeTest, ARelayedViewIsTunedToTheRelaysLimit) {
  view_limit = ViewLimit{5'000, 100};
  world.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served(ConnKind::Relay);
    {
      const Message sent_now = view_start(1);
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 1; }));
    const view::ViewTuning tuning = views.at(0).tuning;
    EXPECT_EQ(tuning.budget, 8'000u);
    EXPECT_EQ(tuning.max_side, 240u);
    EXPECT_EQ(tuning.h264_max_side, 240u);
    EXPECT_EQ(tuning.motion_max_side, world.shared->config.view_tuning.motion_max_side);
  });
}

TEST_F(ServeTest, InputGoesToTheSinkInOrderCountsAsInputForTheViewAndIsReleasedAtTheEnd) {
  std::atomic<bool> released = false;
  {
    ::testing::InSequence order;
    EXPECT_CALL(*input, move_by(3, -4));
    EXPECT_CALL(*input, button(1, 2));
    EXPECT_CALL(*input, key(4, 2, 0));
    EXPECT_CALL(*input, text(std::string_view("한글")));
    EXPECT_CALL(*input, open_url(::testing::_));
    // Only a session that injected input releases what may still be held (the sink is strict).
    EXPECT_CALL(*input, release_all()).WillOnce([&] { released = true; });
  }
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    {
      const Message sent_now = view_start(1);
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 1; }));
    auto& input_seen = views.at(0).last_input;
    const auto before = *input_seen.borrow_and_update();
    const std::vector<Message> sent = {
        message::MouseMove{3, -4},
        message::MouseButton{message::Button::Right, message::InputAction::Up},
        message::Key{4, 2, message::InputAction::Press},
        message::Text{"한글"},
        message::OpenApp{"youtube"},
        message::OpenApp{"solitaire"},  // not a known app: nothing opens
    };
    for (const Message& m : sent) co_await phone.send(m);
    {
      const std::vector<std::string> got_now = co_await until_pong(phone, 2);
      EXPECT_THAT(got_now, ::testing::IsEmpty());
    }
    EXPECT_TRUE(input_seen.has_changed());
    EXPECT_GT(*input_seen.borrow_and_update(), before);
    EXPECT_FALSE(released);
    co_await phone.close(1000);
    EXPECT_TRUE(co_await eventually([&] { return released.load(); }));
  });
}

TEST_F(ServeTest, PowerRequestsAreAnsweredThenCarriedOutAndNotedForOutsidePhones) {
  EXPECT_CALL(*power, perform(power::PowerAction::Sleep, std::string_view("폰 1")));
  EXPECT_CALL(*power, perform(power::PowerAction::Lock, std::string_view("폰 1")));
  world.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    {
      const Message sent_now = message::Power{1, "sleep"};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::PowerOk{1}));
    }
    {
      const Message sent_now = message::Power{2, "dance"};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, error_text(2, ErrorCode::Unsupported));
    }
    co_await phone.close(1000);

    TestPhone outside = co_await served(ConnKind::Relay);
    {
      const Message sent_now = message::Power{3, "lock"};
      co_await outside.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(outside);
      EXPECT_EQ(got_now, json_of(message::PowerOk{3}));
    }
    co_await outside.close(1000);
  });
  const auto entries = world.remote_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries.back().actions, ElementsAre("lock"));
}

TEST_F(ServeTest, KindsThatAreNoRequestsDrawUnsupportedWithTheirId) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    const std::vector<Message> sent = {
        message::Pong{1},
        message::Wake{2, 1, "phone-1", test::phone(1).token_text(), "02:00:00:00:00:01"},
        hello_of(test::phone(1), 3),
        message::PairAbort{4},
        message::FileGetOk{5, 1, 1, 1, std::nullopt},
    };
    for (const Message& m : sent) co_await phone.send(m);
    for (std::uint64_t id = 1; id <= 5; ++id) {
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, error_text(id, ErrorCode::Unsupported));
    }
  });
}

std::string rdp_state(std::optional<std::uint64_t> id, message::RdpChannelState state,
                      std::optional<message::RdpRefusal> reason) {
  return json_of(message::RdpState{id, state, reason});
}

TEST_F(ServeTest, ATunnelTakesOverFromTheViewFeedsThePhonesBytesAndIsRecordedWhenClosed) {
  using message::RdpChannelState;
  using message::RdpRefusal;
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();
    {
      const Message sent_now = view_start(1);
      co_await phone.send(sent_now);
    }
    EXPECT_TRUE(co_await eventually([&] { return views.count() == 1; }));

    {

      const Message sent_now = message::RdpOpen{2};

      co_await phone.send(sent_now);

    }
    {
      const Message sent_now = message::RdpOpen{3};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, rdp_state(3, RdpChannelState::Refused, RdpRefusal::Busy));
    }
    EXPECT_THAT(rdp.calls(), ElementsAre("reap", "connect 2 3390 3000", "reap"));

    // Connected: the view stops (announced without an id), the tunnel opens and is logged.
    rdp.connected(2);
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, view_state(std::nullopt, ViewStateKind::Stopped));
    }
    EXPECT_TRUE(co_await eventually([&] { return !views.running(0); }));
    EXPECT_TRUE(co_await eventually([&] { return rdp.last_call() == "open 2"; }));
    const auto opened = world.rdp_entries();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.back().device_name, "폰 1");
    EXPECT_EQ(opened.back().ended, std::nullopt);

    // Input is the tunnel's now (the strict sink takes none), and the screen is unavailable.
    {
      const Message sent_now = message::MouseMove{1, 1};
      co_await phone.send(sent_now);
    }
    {
      const Message sent_now = view_start(4);
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, view_state(4, ViewStateKind::Unavailable));
    }
    // The tunnel's queue takes one chunk; the second is kept, and the phone is not read until
    // the tunnel takes it: were the third read meanwhile, it would push the second out.
    const std::vector<std::vector<std::uint8_t>> sent{{1, 2, 3}, {4, 5}, {6}};
    for (const auto& chunk : sent) {
      const std::vector<std::uint8_t> frame = frame::encode_rdp(chunk);
      co_await phone.send_binary(frame);
    }
    {
      const Message sent_now = message::Ping{5};
      co_await phone.send(sent_now);
    }
    auto& chunks = rdp.chunks();
    EXPECT_TRUE(co_await eventually([&] { return chunks.is_ready(); }));
    co_await rt::time::sleep_for(50ms);
    for (const auto& chunk : sent) {
      auto got = co_await chunks.recv();
      EXPECT_EQ(got.ok() ? *got : rdp_channel::Bytes{}, chunk);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::Pong{5}));
    }
    // rdp_close of an announced tunnel: no word to the phone (the tunnel itself tells it), the
    // log entry closes with the traffic and RdpClosed goes out.
    rdp.set_announced(true, {10, 20});
    {
      const Message sent_now = message::RdpClose{};
      co_await phone.send(sent_now);
    }
    {
      const std::vector<std::string> got_now = co_await until_pong(phone, 6);
      EXPECT_THAT(got_now, ::testing::IsEmpty());
    }
    EXPECT_EQ(rdp.last_call(), "close 0");
    const auto closed = world.rdp_entries();
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.back().to_phone, 10u);
    EXPECT_EQ(closed.back().to_pc, 20u);
    const auto seen = test::take_events(events);
    EXPECT_THAT(seen, ::testing::IsSupersetOf({"ViewStopped phone-1", "RdpOpened phone-1 폰 1 local"}));
    EXPECT_EQ(seen.back(), "RdpClosed phone-1 폰 1 10/20 local");
  });
}

TEST_F(ServeTest, EveryOtherEndOfATunnelIsToldToThePhoneAsItsRulesSay) {
  using message::RdpChannelState;
  using message::RdpRefusal;
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();

    // The attempt fails.
    EXPECT_TRUE(co_await connecting(phone, 1));
    rdp.failed(1);
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, rdp_state(1, RdpChannelState::Refused, RdpRefusal::Failed));
    }
    // Closed before it announced itself: refused, and recorded.
    EXPECT_TRUE(co_await open_tunnel(phone, 2));
    rdp.set_announced(false, {1, 2});
    {
      const Message sent_now = message::RdpClose{};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, rdp_state(2, RdpChannelState::Refused, RdpRefusal::Failed));
    }
    // The tunnel ends by itself: recorded at once, without a word from the session.
    EXPECT_TRUE(co_await open_tunnel(phone, 3));
    rdp.ended({5, 6});
    EXPECT_TRUE(co_await eventually([&] { return world.rdp_entries().back().to_pc == 6u; }));

    // Remote desktop disabled on the host while connecting: the new state, then the refusal.
    EXPECT_TRUE(co_await connecting(phone, 4));
    rdp_host->set({3390, true, false});
    refresh();
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::Rdp{message::RdpAvailability::Disabled}));
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, rdp_state(4, RdpChannelState::Refused, RdpRefusal::Disabled));
    }
    EXPECT_EQ(rdp.last_call(), "close 1");

    // Four opens so far; the next two are refused "disabled" and still count; the seventh is
    // one too many.
    for (std::uint64_t id : {5, 6}) {
      {
        const Message sent_now = message::RdpOpen{id};
        co_await phone.send(sent_now);
      }
      {
        const std::string got_now = co_await next_text(phone);
        EXPECT_EQ(got_now, rdp_state(id, RdpChannelState::Refused, RdpRefusal::Disabled));
      }
    }
    {
      const Message sent_now = message::RdpOpen{7};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, rdp_state(7, RdpChannelState::Refused, RdpRefusal::TooMany));
    }
    std::vector<std::string> closed;
    for (const auto& e : test::take_events(events)) {
      if (e.starts_with("RdpClosed")) closed.push_back(e);
    }
    EXPECT_THAT(closed, ElementsAre("RdpClosed phone-1 폰 1 1/2 local", "RdpClosed phone-1 폰 1 5/6 local"));
  });
}

TEST_F(ServeTest, ASessionEndingWithATunnelOpenClosesItAndRecordsItsEnd) {
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();
    EXPECT_TRUE(co_await open_tunnel(phone, 1));
    rdp.set_announced(true, {3, 4});
    co_await phone.close(1000);
    // The log entry closes first, then the event goes out.
    std::vector<std::string> seen;
    const bool recorded = co_await eventually([&] {
      for (auto& e : test::take_events(events)) seen.push_back(std::move(e));
      return std::count(seen.begin(), seen.end(), "RdpClosed phone-1 폰 1 3/4 local") == 1;
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(rdp.last_call(), "close 0");
    EXPECT_TRUE(world.rdp_entries().back().ended.has_value());
    EXPECT_EQ(world.rdp_entries().back().to_pc, 4u);
  });
}

// Tunnel data in pieces of this size: two fit in the pipe towards the phone with their framing,
// a third does not. With the tunnel's queue full behind it, the write loop has taken this many.
constexpr std::size_t kPiece = 30'000;
static_assert(2 * kPiece + 2'000 < net::pipe::kBufferBytes && 3 * kPiece > net::pipe::kBufferBytes);
constexpr std::size_t kTakenWhenStuck = 3 + outbound::kRdpQueueMessages;

// The teardown waits for the write loop, which is stuck in a write the phone does not read. Two
// aborts of the session meanwhile must not end it while the write loop and the reader still use
// the connection: once the phone reads, it gets the piece being written, the bye and a close.
TEST_F(ServeTest, AbortsWhileTheWriteLoopIsStuckLetTheCloseComplete) {
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    EXPECT_TRUE(co_await open_tunnel(phone, 1));
    const net::ws::Message piece{net::ws::MessageKind::Binary, std::string(kPiece, 't')};
    std::size_t taken = 0;
    const bool stuck = co_await eventually([&] {
      while (rdp.to_phone(piece)) ++taken;
      return taken == kTakenWhenStuck;
    });
    EXPECT_TRUE(stuck) << taken;
    if (!stuck) co_return;

    (void)world.shutdown->send(true);
    // The device is let go at the start of the teardown, just before it waits for the write loop.
    EXPECT_TRUE(co_await eventually([&] { return !world.shared->active_device(); }));
    world.shared->tracker.abort_all();
    world.shared->tracker.abort_all();

    const Seen seen = co_await until_end(phone);
    EXPECT_THAT(seen.texts, ElementsAre(binary(kPiece), binary(kPiece), binary(kPiece), bye_text(ByeReason::Shutdown)));
    EXPECT_EQ(seen.end, ErrorKind::Closed);
  });
}

std::string file_error(std::uint64_t id, message::FileErrorReason reason) {
  return json_of(message::FileError{id, std::nullopt, reason});
}

TEST_F(ServeTest, FileRequestsAreGatedByTheFileStateBeforeTheyReachTheTransfers) {
  using message::FileErrorReason;
  struct Case {
    const char* name;
    settings::FileAccess access;
    std::vector<std::string> folders;  // the user's browse folders
    Message request;
    std::string answer;  // the session's own refusal, or empty when the request is passed on
    std::string call;    // what the transfers were asked
  };
  const message::FileGet get{1, "a.txt", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  message::FileGet get_at = get;
  get_at.root = "folder:docs";
  const message::FilePut put{1, "a.txt", 3, std::nullopt, std::nullopt, std::nullopt};
  message::FilePut put_at = put;
  put_at.root = "folder:docs";
  const std::vector<std::string> docs{"/tmp/docs"};
  using A = settings::FileAccess;
  const std::vector<Case> cases = {
      {"list while off", A::Off, {}, message::FileList{1, std::nullopt, std::nullopt}, file_error(1, FileErrorReason::Off), ""},
      {"get while off", A::Off, {}, get, file_error(1, FileErrorReason::Off), ""},
      {"put while off", A::Off, {}, put, file_error(1, FileErrorReason::Off), ""},
      {"put, read only", A::Read, {}, put, file_error(1, FileErrorReason::NotAllowed), ""},
      {"get, write only", A::Write, {}, get, file_error(1, FileErrorReason::NotAllowed), ""},
      {"list of a root, none offered", A::Both, {}, message::FileList{1, "folder:docs", std::nullopt},
       file_error(1, FileErrorReason::NotAllowed), ""},
      {"list", A::Read, {}, message::FileList{1, std::nullopt, std::nullopt}, "", "list 1"},
      {"list of a root", A::Read, docs, message::FileList{1, "folder:docs", std::nullopt}, "", "list_at 1 folder:docs "},
      {"get", A::Read, {}, get, "", "begin_get 1"},
      {"get from a root", A::Read, docs, get_at, "", "begin_get_at 1"},
      {"put", A::Write, {}, put, "", "begin_put 1"},
      {"put into a root", A::Both, docs, put_at, "", "begin_put_at 1"},
  };
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    for (const Case& c : cases) {
      world.edit_settings([&](settings::Settings& s) {
        s.file_access = c.access;
        s.browse_folders = c.folders;
      });
      refresh();
      const auto before = files.calls().size();
      {
        const Message sent_now = c.request;
        co_await phone.send(sent_now);
      }
      const std::vector<std::string> got = co_await until_pong(phone, 100);
      std::vector<std::string> asked;
      for (auto i = before; i < files.calls().size(); ++i) {
        if (!files.calls()[i].starts_with("roots") && !files.calls()[i].starts_with("abort")) asked.push_back(files.calls()[i]);
      }
      if (c.answer.empty()) {
        EXPECT_THAT(asked, ElementsAre(c.call)) << c.name;
      } else {
        EXPECT_TRUE(asked.empty()) << c.name;
        // (The new state's own pushes may come before or after the answer.)
        EXPECT_THAT(got, ::testing::Contains(c.answer)) << c.name;
      }
    }
  });
}

TEST_F(ServeTest, ADownloadIsPumpedChunkByChunkAndItsEndIsNotedForAnOutsidePhone) {
  world.edit_settings([](settings::Settings& s) { s.allow_remote = true; });
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served(ConnKind::Relay);
    const Message get = message::FileGet{1, "a.txt", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    co_await phone.send(get);
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::FileGetOk{1, test::FakeFiles::kTransfer, 300, 0, std::nullopt}));
    }
    const std::size_t chunk = frame::encode_file_chunk(1, 0, std::vector<std::uint8_t>(100, 'd')).size();
    for (int i = 0; i < 3; ++i) {
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got, binary(chunk));
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::FileGetEnd{test::FakeFiles::kTransfer, "ab"}));
    }
    EXPECT_TRUE(co_await eventually([&] { return !world.remote_entries().empty(); }));
    EXPECT_THAT(world.remote_entries().back().actions, ElementsAre("파일 가져감: 문서/a.txt"));

    // A download whose step fails: the error goes out on the control queue.
    files.script_download(0, true);
    co_await phone.send(get);
    (void)co_await next_text(phone);  // file_get_ok
    {
      const std::string got = co_await next_text(phone);
      EXPECT_EQ(got,
              json_of(message::FileError{std::nullopt, test::FakeFiles::kTransfer, message::FileErrorReason::Io}));
    }

    // The transfer controls reach the transfers; they answer nothing.
    {
      const Message sent_now = message::FileAck{7, 100};
      co_await phone.send(sent_now);
    }
    {
      const Message sent_now = message::FileCancel{7};
      co_await phone.send(sent_now);
    }
    {
      const Message sent_now = message::FileForget{"k"};
      co_await phone.send(sent_now);
    }
    {
      const std::vector<std::string> got_now = co_await until_pong(phone, 2);
      EXPECT_THAT(got_now, ::testing::IsEmpty());
    }
    const auto calls = files.calls();
    EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()), ElementsAre("ack 7 100", "cancel 7", "forget k"));
    const auto seen = test::take_events(events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "FileTaken phone-1 문서/a.txt remote"), 1);
  });
}

TEST_F(ServeTest, UploadsAndPreparationsAreAnsweredAndAFinishedUploadIsReported) {
  run_test([&]() -> asio::awaitable<void> {
    auto events = world.shared->events.subscribe();
    TestPhone phone = co_await served();
    const std::vector<std::uint8_t> data(50, 'u');
    {
      const std::vector<std::uint8_t> sent_now = frame::encode_file_chunk(7, 100, data);
      co_await phone.send_binary(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::FileAck{7, 150}));
    }
    {
      const Message sent_now = message::FilePutEnd{7, "cafe"};
      co_await phone.send(sent_now);
    }
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::FileDone{7, "사진.jpg"}));
    }
    files.ready();
    {
      const std::string got_now = co_await next_text(phone);
      EXPECT_EQ(got_now, json_of(message::FilePutOk{99, test::FakeFiles::kTransfer, "b.txt", 10}));
    }
    EXPECT_THAT(files.calls(), ::testing::IsSupersetOf({"chunk 7 50", "end_put 7 cafe", "complete"}));
    const auto seen = test::take_events(events);
    EXPECT_EQ(seen.back(), "FileReceived phone-1 사진.jpg local");
  });
}

TEST_F(ServeTest, AChangeOfFileAccessCutsWhatItWithdrawsAndIsPushedOnlyWhenItDiffers) {
  using message::FileErrorReason;
  run_test([&]() -> asio::awaitable<void> {
    TestPhone phone = co_await served();
    const auto cut = [](FileErrorReason r) {
      return json_of(message::FileError{std::nullopt, test::FakeFiles::kTransfer, r});
    };
    struct Step {
      settings::FileAccess access;
      std::vector<std::string> pushed;
    };
    using A = settings::FileAccess;
    const std::vector<Step> steps = {
        {A::Read, {cut(FileErrorReason::NotAllowed), R"({"type":"files","state":"ready","resume":true,"access":"read"})"}},
        {A::Read, {}},  // the same state again: nothing
        {A::Write, {cut(FileErrorReason::NotAllowed), R"({"type":"files","state":"ready","resume":true,"access":"write"})"}},
        {A::Off, {cut(FileErrorReason::Off), R"({"type":"files","state":"off"})"}},
    };
    std::uint64_t ping = 10;
    for (const Step& step : steps) {
      world.edit_settings([&](settings::Settings& s) { s.file_access = step.access; });
      refresh();
      std::vector<std::string> got;
      for (std::size_t i = 0; i < step.pushed.size(); ++i) got.push_back(co_await next_text(phone));
      EXPECT_THAT(got, ElementsAreArray(step.pushed));
      // Nothing more: a repeat would come before the pong.
      co_await rt::time::sleep_for(20ms);
      {
        const std::vector<std::string> got_now = co_await until_pong(phone, ping++);
        EXPECT_THAT(got_now, ::testing::IsEmpty());
      }
    }
    const auto calls = files.calls();
    EXPECT_THAT(calls, ::testing::IsSupersetOf({"abort_put not_allowed", "abort_get not_allowed", "abort off"}));
  });
}

}  // namespace
}  // namespace quillmere::session
