/*
 * Checks the status messages as exact encoded JSON, and the availability checks and tunnel closing
 * against a test server state. The message builders mostly run on plain values; the tests that
 * need shared state build a fresh ServerState, prepare it, then call the function under test.
 * Tunnel tests subscribe to events before closing, then compare both the event text and the log
 * entries.
 */
#include "core/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // 32 bytes of 0xFF are 256 one bits: 42 full groups of six, each 63 or '_' in the URL-safe
  // alphabet, then four bits padded to 111100, which is 60 or '8'. No '=' padding follows.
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
  // Shows that the sent value is still unseen, so the later EXPECT_FALSE can be put down to
  // rdp_message.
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
  // The flags after the roots are off, then on. The last row has no roots of its own yet lists
  // "quillmere", because the message's roots come from `offered`; the second has roots but nothing
  // offered, so it lists none.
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
    // Empty for each case, so the check below proves that `last` is stored, for the off row too.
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
  // Each of the first three rows withholds one condition. A missing receive folder or files not
  // allowed blocks both checks; missing browse roots block browsing alone.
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
    // Both checks read files_watch, not the settings, so the watch has to be refreshed after the
    // edit.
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
  // The counts {10, 20} appear as to_phone/to_pc. Lan is reported as local, Direct as remote just
  // like Relay.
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
    // ASSERT, because the lines below index the entry and dereference its end time.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].ended);
    // rdp_closed reads the clock itself, so the end time can be later than `now`.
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
  // The first Z is the id, the second the name that fell back to it.
  EXPECT_EQ(take_events(events), std::vector<std::string>{"RdpClosed Z Z 1/2 local"});
  EXPECT_TRUE(state.rdp_entries().empty());

  const std::uint64_t entry =
      state.shared->rdp_log->with([](rdp_log::RdpLog& log) { return log.begin("폰", false, unix_now()); });
  // No device id: the entry is closed, yet no event is emitted.
  rdp_closed(*state.shared, std::nullopt, server::ConnKind::Relay, {3, 4}, entry);
  EXPECT_TRUE(take_events(events).empty());
  const auto entries = state.rdp_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ended);
}

}  // namespace
}  // namespace quillmere::status
