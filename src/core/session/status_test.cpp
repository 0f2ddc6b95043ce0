#include "core/session/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fakes/fake_lan_host.hpp"
#include "support/mock_hooks.hpp"
#include "support/server_state.hpp"

namespace quillmere::status {
namespace {

using test::ServerState;
using test::take_events;
using settings::FileAccess;
namespace ip = boost::asio::ip;

TEST(StatusMessages, Relay) {
  pairing::Bytes32 key;
  key.fill(0xFF);
  EXPECT_EQ(message::encode(relay_message(std::nullopt)), R"({"type":"relay","enabled":false})");
  EXPECT_EQ(message::encode(relay_message(key)),
            R"({"type":"relay","enabled":true,"key":")" + std::string(42, '_') + R"(8"})");
}

TEST(StatusMessages, DirectOnlyWhileOpen) {
  using S = direct::DirectStatus;
  const std::string closed = R"({"type":"direct","enabled":false})";
  EXPECT_EQ(message::encode(direct_message({S::Off{}})), closed);
  EXPECT_EQ(message::encode(direct_message({S::Opening{}})), closed);
  EXPECT_EQ(message::encode(direct_message({S::Failed{direct::DirectProblem::NotPublic}})), closed);
  EXPECT_EQ(message::encode(direct_message({S::Open{{ip::make_address_v4("203.0.113.7"), 40123}}})),
            R"({"type":"direct","enabled":true,"host":"203.0.113.7","port":40123})");
}

TEST(StatusMessages, RdpMarksTheValueSeen) {
  auto [sender, receiver] = rt::watch::channel(rdp::RdpNow{});
  std::optional<message::RdpAvailability> last;
  sender.send({3389, message::RdpAvailability::Disabled});
  ASSERT_TRUE(receiver.has_changed());
  EXPECT_EQ(message::encode(rdp_message(receiver, last)), R"({"type":"rdp","state":"disabled"})");
  EXPECT_EQ(last, message::RdpAvailability::Disabled);
  EXPECT_FALSE(receiver.has_changed());
}

TEST(StatusMessages, Files) {
  const std::vector<std::string> offered{"quillmere", "folder:Work"};
  const std::vector<files::Root> roots{{"folder:Work", "/data/Work"}};
  struct Case {
    server::FilesNow now;
    OfferedRoots offered;
    std::string json;
  };
  const Case cases[] = {
      {{roots, true, false, FileAccess::Off}, offered, R"({"type":"files","state":"off"})"},
      {{roots, false, true, FileAccess::Read}, std::nullopt,
       R"({"type":"files","state":"ready","resume":true,"access":"read"})"},
      {{roots, false, true, FileAccess::Both}, offered,
       R"({"type":"files","state":"ready","roots":["quillmere","folder:Work"],"resume":true,"access":"both"})"},
      {{{}, false, true, FileAccess::Write}, std::vector<std::string>{"quillmere"},
       R"({"type":"files","state":"ready","roots":["quillmere"],"resume":true,"access":"write"})"},
  };
  for (const auto& c : cases) {
    std::optional<server::FilesNow> last;
    EXPECT_EQ(message::encode(files_message_for(c.now, last, c.offered)), c.json);
    EXPECT_EQ(last, c.now);
  }

  // From the watch: its current value.
  ServerState state;
  std::optional<server::FilesNow> last;
  EXPECT_EQ(message::encode(files_message(state.shared->files_watch, last, std::nullopt)),
            R"({"type":"files","state":"ready","resume":true,"access":"read"})");
  EXPECT_EQ(last, *state.shared->files_watch.borrow());
}

TEST(StatusChecks, FilesAndBrowseReady) {
  struct Case {
    bool receive_folder;
    bool allow_files;
    bool browse_roots;
    bool files;
    bool browse;
  };
  const Case cases[] = {
      {false, true, true, false, false},
      {true, false, true, false, false},
      {true, true, false, true, false},
      {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.receive_folder << c.allow_files << c.browse_roots);
    ServerState state([&](server::ServerConfig& config) {
      if (c.receive_folder) config.shared_folder = "/home/u/Downloads/Quillmere";
      if (c.browse_roots) config.browse_roots = {{"documents", "/home/u/Documents"}};
    });
    state.edit_settings([&](settings::Settings& s) { s.allow_files = c.allow_files; });
    state.shared->refresh_files();
    EXPECT_EQ(files_ready(*state.shared), c.files);
    EXPECT_EQ(browse_ready(*state.shared), c.browse);
  }
}

TEST(StatusChecks, DeviceNameFallsBackToTheId) {
  ServerState state;
  state.pair("A", "거실 폰");
  EXPECT_EQ(device_name(*state.shared, "A"), "거실 폰");
  EXPECT_EQ(device_name(*state.shared, "Z"), "Z");
}

TEST(RdpClosed, ClosesTheEntryAndReportsByKind) {
  struct Case {
    server::ConnKind kind;
    std::string event;
  };
  const Case cases[] = {
      {server::ConnKind::Lan, "RdpClosed A 거실 폰 10/20 local"},
      {server::ConnKind::Relay, "RdpClosed A 거실 폰 10/20 remote"},
      {server::ConnKind::Direct, "RdpClosed A 거실 폰 10/20 remote"},
  };
  for (const auto& c : cases) {
    ServerState state;
    state.pair("A", "거실 폰");
    auto events = state.shared->events.subscribe();
    const std::uint64_t now = unix_now();
    const std::uint64_t entry = state.shared->rdp_log->with(
        [&](rdp_log::RdpLog& log) { return log.begin("거실 폰", server::is_remote(c.kind), now); });

    rdp_closed(*state.shared, "A", c.kind, {10, 20}, entry);
    const auto entries = state.rdp_entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].ended);
    EXPECT_GE(*entries[0].ended, now);
    EXPECT_EQ(entries[0].to_phone, 10u);
    EXPECT_EQ(entries[0].to_pc, 20u);
    EXPECT_EQ(take_events(events), std::vector<std::string>{c.event});
  }
}

TEST(RdpClosed, WithoutAnEntryOrADevice) {
  ServerState state;
  auto events = state.shared->events.subscribe();
  rdp_closed(*state.shared, "Z", server::ConnKind::Lan, {1, 2}, std::nullopt);  // no longer paired
  EXPECT_EQ(take_events(events), std::vector<std::string>{"RdpClosed Z Z 1/2 local"});
  EXPECT_TRUE(state.rdp_entries().empty());

  const std::uint64_t entry =
      state.shared->rdp_log->with([](rdp_log::RdpLog& log) { return log.begin("폰", false, unix_now()); });
  rdp_closed(*state.shared, std::nullopt, server::ConnKind::Relay, {3, 4}, entry);
  EXPECT_TRUE(take_events(events).empty());
  const auto entries = state.rdp_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ended);
}

TEST(ApplyInput, EachInputMessageIsOneCallOfTheSink) {
  using namespace message;
  using ::testing::StrictMock;
  StrictMock<test::MockInput> sink;
  {
    ::testing::InSequence in_order;
    EXPECT_CALL(sink, move_by(-3, 7));
    EXPECT_CALL(sink, button(2, 2));  // middle, up
    EXPECT_CALL(sink, scroll(-2));
    EXPECT_CALL(sink, key(0x04, 0x02, 1));  // "a" with left shift, down
    EXPECT_CALL(sink, media(0xE9, 0));     // volume up, press
    EXPECT_CALL(sink, text(std::string_view("안녕")));
    EXPECT_CALL(sink, open_url(std::string_view("https://www.netflix.com/")));
  }
  for (const Message& m : std::vector<Message>{
           MouseMove{-3, 7}, MouseButton{Button::Middle, InputAction::Up}, MouseScroll{-2},
           Key{0x04, 0x02, InputAction::Down}, Media{0xE9, InputAction::Press}, Text{"안녕"},
           OpenApp{"netflix"},
           OpenApp{"Netflix"},  // app words are matched exactly: nothing opens
           OpenApp{"https://evil.example/"}, Ping{1}}) {
    apply_input(sink, m);
  }
}

TEST(AppUrl, OnlyTheSevenKnownWordsGiveAnAddress) {
  for (std::string_view word : {"prime", "tving", "wavve", "disney", "netflix", "youtube", "coupangplay"}) {
    const auto url = input::app_url(word);
    ASSERT_TRUE(url) << word;
    EXPECT_TRUE(url->starts_with("https://www.")) << word;
  }
  for (std::string_view word : {"", "NETFLIX", "netflix ", "spotify"}) EXPECT_EQ(input::app_url(word), std::nullopt);
}

TEST(PowerWords, ExactWordsOnly) {
  EXPECT_EQ(power::parse_action("lock"), power::PowerAction::Lock);
  EXPECT_EQ(power::parse_action("sleep"), power::PowerAction::Sleep);
  EXPECT_EQ(power::parse_action("restart"), power::PowerAction::Restart);
  EXPECT_EQ(power::parse_action("shutdown"), power::PowerAction::Shutdown);
  for (std::string_view word : {"", "Lock", "reboot", "shutdown "}) EXPECT_EQ(power::parse_action(word), std::nullopt);
}

TEST(ViewTuningByKind, PresetsAndTheRelaysLimit) {
  using server::ConnKind;
  const view::ViewTuning relay = server_config::kRelayViewTuning;  // budget 120,000; sides 640 / 960
  const auto lan = view_tuning(ConnKind::Lan, relay, 1, 1);           // a relay limit means nothing here
  EXPECT_EQ(lan.budget, std::nullopt);
  EXPECT_EQ(lan.max_side, std::nullopt);
  EXPECT_EQ(lan.h264_bitrate, 4'000'000u);
  EXPECT_EQ(lan.quality_sharp, 90);
  const auto direct = view_tuning(ConnKind::Direct, relay, std::nullopt, std::nullopt);
  EXPECT_EQ(direct.budget, 500'000u);
  EXPECT_EQ(direct.max_side, 1280u);
  EXPECT_EQ(direct.motion_max_side, 640u);
  EXPECT_EQ(direct.quality_sharp, 85);

  struct Case {
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint32_t> side;
    std::optional<std::uint64_t> budget;
    std::optional<std::uint32_t> jpeg, h264;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 120'000, 640, 960},  // the preset as it stands
           {5'000, std::nullopt, 8'000, 640, 960},           // raised to the least budget
           {200'000, std::nullopt, 120'000, 640, 960},       // never above the preset's
           {std::nullopt, 100, 120'000, 240, 240},           // raised to the least side
           {std::nullopt, 800, 120'000, 640, 800},           // lowers only what is larger
       }) {
    const auto t = view_tuning(ConnKind::Relay, relay, c.bytes, c.side);
    EXPECT_EQ(t.budget, c.budget);
    EXPECT_EQ(t.max_side, c.jpeg);
    EXPECT_EQ(t.h264_max_side, c.h264);
    EXPECT_EQ(t.motion_max_side, relay.motion_max_side);
    EXPECT_EQ(t.min_interval, relay.min_interval);
  }
  // A preset without a budget or sides takes the relay's.
  view::ViewTuning open = relay;
  open.budget = std::nullopt;
  open.max_side = std::nullopt;
  open.h264_max_side = std::nullopt;
  const auto limited = view_tuning(ConnKind::Relay, open, 50'000, 500);
  EXPECT_EQ(limited.budget, 50'000u);
  EXPECT_EQ(limited.max_side, 500u);
  EXPECT_EQ(limited.h264_max_side, 500u);
  EXPECT_EQ(view_tuning(ConnKind::Relay, open, std::nullopt, std::nullopt).max_side, std::nullopt);
}

TEST(WelcomeFeatures, OfferedByTheHooksPresentInTheirFixedOrder) {
  using ::testing::NiceMock;
  struct Case {
    bool screen, video;
    std::optional<bool> input;  // present, and whether it opens web addresses
    bool power, lan;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {false, false, std::nullopt, false, false, {}},
      {true, false, std::nullopt, false, false, {"cursor_view", "view_fit"}},
      {true, true, std::nullopt, false, false, {"cursor_view", "view_fit", "view_h264"}},
      {false, true, std::nullopt, false, false, {}},
      {false, false, false, false, false, {"input"}},
      {false, false, true, false, false, {"input", "open_app"}},
      {true, true, true, true, true, {"cursor_view", "view_fit", "view_h264", "input", "open_app", "power", "wake"}},
  };
  for (const Case& c : cases) {
    auto config = server_config::ServerConfig::production("/nowhere");
    if (c.screen) config.screen = std::make_shared<NiceMock<test::MockScreen>>();
    if (c.video) config.video = std::make_shared<NiceMock<test::MockEncoders>>();
    if (c.input) config.input = std::make_shared<NiceMock<test::MockInput>>(*c.input);
    if (c.power) config.power = std::make_shared<NiceMock<test::MockPower>>();
    if (c.lan) config.lan = std::make_shared<lan_host::FakeLanHost>(std::vector<lan_host::Adapter>{});
    EXPECT_EQ(features(config), c.words);
  }
}

}  // namespace
}  // namespace quillmere::status
