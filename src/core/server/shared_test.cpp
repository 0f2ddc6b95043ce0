// The shared state of a server: the one active device and its outside-access log entry, the
// log's other records, and the remote-desktop and file-access values its watches carry.

#include "core/server/shared.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/state/identity.hpp"
#include "core/state/rdp_log.hpp"
#include "support/mock_hooks.hpp"
#include "support/server_state.hpp"

namespace quillmere::server {
namespace {

using namespace std::chrono_literals;
using message::ByeReason;
using test::ServerState;
using test::take_events;
namespace ip = asio::ip;

// Takes what is queued at this moment and does not wait. Reading consumes, so a second call on the
// same receiver reports only reasons sent since the first.
std::vector<ByeReason> told(rt::queue::Receiver<ByeReason>& bye) {
  std::vector<ByeReason> out;
  for (auto r = bye.try_recv(); r.ok(); r = bye.try_recv()) out.push_back(*r);
  return out;
}

// A server's state with a subscriber to its events, and sessions that become active.
struct Server {
  // Owns the receiving end of the bye queue, so dropping a Session closes that queue while its
  // device stays in the slot.
  struct Session {
    std::uint64_t id;
    rt::queue::Receiver<ByeReason> bye;  // what the session is told
  };

  // A new session of device `id` (named "폰" + id) becomes active.
  Session connect(const std::string& id, bool remote) {
    // The sender goes into the active slot and the receiver stays with the test, which plays the
    // session's part.
    auto [bye, receiver] = rt::queue::unbounded<ByeReason>();
    const std::uint64_t session = state.shared->next_session_id();
    state.shared->activate(session, id, "폰" + id, std::move(bye), remote);
    return {session, std::move(receiver)};
  }

  // The outside-access log: "폰A open", "폰A ended".
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& e : state.remote_entries()) {
      // Holds for local cases too: a local activation must leave no entry here at all, not an
      // entry marked as local.
      EXPECT_TRUE(e.remote);
      out.push_back(e.device_name + (e.ended ? " ended" : " open"));
    }
    return out;
  }

  std::vector<std::string> events() { return take_events(subscriber); }

  // Members are initialised in this order: `shared` and `subscriber` both reach into `state`, so
  // it must come first. Subscribing here, before a test can call connect, lets events() see the
  // first activation.
  ServerState state;
  Shared& shared = *state.shared;
  rt::broadcast::Receiver<ServerEvent> subscriber = state.shared->events.subscribe();
};

// ---- The active device ------------------------------------------------------------------

TEST(SharedActive, EachActivationReplacesThePreviousDevice) {
  struct Step {
    std::string device;
    bool remote;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> events;
    std::vector<std::string> log;
  };
  // An activation into an empty slot gives "Connected"; into a held one it gives "Replaced old
  // new" instead. "RemoteConnected" follows when the newcomer is remote. So A outside, then B
  // local, gives three events, and the log holds A's entry alone, ended, because B opens none. The
  // last case shows that the slot belongs to a session, not a device: a second session of A
  // replaces the first as any other would.
  const Case cases[] = {
      {"local phone", {{"A", false}}, {"Connected A 폰A"}, {}},
      {"outside phone", {{"A", true}}, {"Connected A 폰A", "RemoteConnected A 폰A"}, {"폰A open"}},
      {"local replaces outside",
       {{"A", true}, {"B", false}},
       {"Connected A 폰A", "RemoteConnected A 폰A", "Replaced A B"},
       {"폰A ended"}},
      {"outside replaces local",
       {{"A", false}, {"B", true}},
       {"Connected A 폰A", "Replaced A B", "RemoteConnected B 폰B"},
       {"폰B open"}},
      {"outside replaces outside",
       {{"A", true}, {"B", true}},
       {"Connected A 폰A", "RemoteConnected A 폰A", "Replaced A B", "RemoteConnected B 폰B"},
       {"폰A ended", "폰B open"}},
      {"same phone again", {{"A", false}, {"A", false}}, {"Connected A 폰A", "Replaced A A"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    // Keeps every receiver open until all steps have run, so that the reasons can be read
    // afterwards.
    std::vector<Server::Session> sessions;
    for (const auto& step : c.steps) sessions.push_back(s.connect(step.device, step.remote));
    EXPECT_EQ(s.events(), c.events);
    EXPECT_EQ(s.log(), c.log);
    // Every session but the last was told "replaced", once.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      // With two steps, session 0 expects one Replaced and session 1, still active, expects
      // nothing. A single step expects nothing at all.
      const auto expected = i + 1 < sessions.size() ? std::vector{ByeReason::Replaced} : std::vector<ByeReason>{};
      EXPECT_EQ(told(sessions[i].bye), expected) << "session " << i;
    }
    EXPECT_EQ(s.shared.active_device(), c.steps.back().device);
    EXPECT_EQ(s.shared.active_remote(), c.steps.back().remote);
  }
}

// deactivate goes by session id. A replaced session ends some time after its successor took the
// slot, and its late call must not throw the successor out.
TEST(SharedActive, OnlyTheActiveSessionsEndEmptiesTheSlot) {
  Server s;
  auto a = s.connect("A", true);
  auto b = s.connect("B", true);
  // Drops the events of the two activations, so that the checks below see those of deactivate
  // alone.
  s.events();

  s.shared.deactivate(a.id);  // replaced earlier: changes nothing
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ(s.shared.active_device(), "B");
  EXPECT_EQ(s.log(), (std::vector<std::string>{"폰A ended", "폰B open"}));

  s.shared.deactivate(b.id);
  EXPECT_EQ(s.events(), std::vector<std::string>{"Disconnected B"});
  EXPECT_EQ(s.log(), (std::vector<std::string>{"폰A ended", "폰B ended"}));
  EXPECT_EQ(s.shared.active_device(), std::nullopt);
  EXPECT_FALSE(s.shared.active_remote());
  // This session reported its own end, so no reason is sent back to it.
  EXPECT_TRUE(told(b.bye).empty());

  // Ending the same session twice is harmless: the slot is already empty, so no second
  // Disconnected goes out.
  s.shared.deactivate(b.id);
  EXPECT_TRUE(s.events().empty());
}

// disconnect_device goes by device id, unlike deactivate, and does the whole job itself: it sends
// the reason, empties the slot, closes the log entry and emits Disconnected without waiting for
// the session to finish.
TEST(SharedActive, DisconnectDeviceEndsOnlyThatDevice) {
  Server s;
  auto a = s.connect("A", true);
  s.events();

  EXPECT_FALSE(s.shared.disconnect_device("B", ByeReason::Unpaired));
  EXPECT_TRUE(s.events().empty());
  EXPECT_TRUE(told(a.bye).empty());
  EXPECT_EQ(s.shared.active_device(), "A");

  EXPECT_TRUE(s.shared.disconnect_device("A", ByeReason::Unpaired));
  EXPECT_EQ(told(a.bye), std::vector{ByeReason::Unpaired});
  EXPECT_EQ(s.events(), std::vector<std::string>{"Disconnected A"});
  EXPECT_EQ(s.log(), std::vector<std::string>{"폰A ended"});
  EXPECT_EQ(s.shared.active_device(), std::nullopt);

  // Its session ends later and finds the slot empty.
  s.shared.deactivate(a.id);
  // Both paths report an end, yet subscribers get one Disconnected for the session, because the
  // first call emptied the slot.
  EXPECT_TRUE(s.events().empty());
  EXPECT_FALSE(s.shared.disconnect_device("A", ByeReason::Unpaired));

  // A session whose bye queue is already closed is disconnected all the same.
  { auto gone = s.connect("B", false); }
  s.events();
  // The result says that the device held the slot, not that the reason was delivered: the receiver
  // went away with the block above.
  EXPECT_TRUE(s.shared.disconnect_device("B", ByeReason::Shutdown));
  EXPECT_EQ(s.events(), std::vector<std::string>{"Disconnected B"});
}

// An action is recorded when the session id matches the active one and that session has a log
// entry. A fails the first condition once B replaces it, C fails the second.
TEST(SharedActive, ActionsGoToTheActiveSessionsEntryOnly) {
  Server s;
  auto a = s.connect("A", true);
  s.shared.note_remote_action(a.id, "view");
  auto b = s.connect("B", true);
  s.shared.note_remote_action(a.id, "files");  // replaced: recorded nowhere
  s.shared.note_remote_action(b.id, "rdp");
  auto c = s.connect("C", false);
  s.shared.note_remote_action(c.id, "view");  // a local session has no entry

  const auto entries = s.state.remote_entries();
  // C replaced B without opening an entry, so two remain. The assertion stops the test before
  // entries[1] could be read out of range.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actions, std::vector<std::string>{"view"});
  EXPECT_EQ(entries[1].actions, std::vector<std::string>{"rdp"});
}

TEST(SharedRemoteLog, RefusalsNameOnlyPairedDevices) {
  struct Case {
    std::optional<std::string> device_id;
    std::string reason;
    std::string name;
    std::optional<std::string> logged_id;
  };
  // The id is looked up among the paired devices. When that fails, as for "Z", the entry looks the
  // same as one without any id: the generic name, and the id that was sent is left out.
  const Case cases[] = {
      {"A", "unauthorized", "거실 폰", "A"},
      {"Z", "pairing", "모르는 폰", std::nullopt},  // not paired (any more)
      {std::nullopt, "pairing", "모르는 폰", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id.value_or("no id"));
    Server s;
    // refuse_remote gets no name, so the one expected in the log can come only from this pairing.
    s.state.pair("A", "거실 폰");
    s.shared.refuse_remote(c.device_id, c.reason);
    const auto entries = s.state.remote_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device_name, c.name);
    EXPECT_EQ(entries[0].device_id, c.logged_id);
    EXPECT_EQ(entries[0].refused, c.reason);
    EXPECT_EQ(entries[0].event, std::nullopt);
    // A refusal has no session that could close its entry later, so it must be ended from the
    // start.
    EXPECT_TRUE(entries[0].ended);
    EXPECT_TRUE(s.events().empty());
  }
}

// Nothing is paired here: the name and id are logged as passed, without a lookup. `event` and
// `refused` tell the two kinds of one-off entry apart.
TEST(SharedRemoteLog, OneOffEvents) {
  Server s;
  s.shared.log_remote_event("거실 폰", "A", "wake");
  const auto entries = s.state.remote_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].device_name, "거실 폰");
  EXPECT_EQ(entries[0].device_id, "A");
  EXPECT_EQ(entries[0].event, "wake");
  EXPECT_EQ(entries[0].refused, std::nullopt);
  EXPECT_TRUE(s.events().empty());
}

// ---- Watched values ---------------------------------------------------------------------

TEST(RdpNow, FromTheSettingAndTheHost) {
  using A = message::RdpAvailability;
  struct Case {
    bool allowed;
    std::optional<rdp::RdpFacts> host;  // none: no hook
    rdp::RdpNow expected;
  };
  // The checks have an order: the setting first, then the presence of a hook, then the host's two
  // flags. With the setting off, a fully capable host still gives Off, though its port is
  // reported. Without a hook the port is 0. The last row uses 3390 to show that the port comes
  // from the host.
  const Case cases[] = {
      {false, std::nullopt, {0, A::Off}},
      {false, rdp::RdpFacts{3389, true, true}, {3389, A::Off}},
      {true, std::nullopt, {0, A::Unsupported}},
      {true, rdp::RdpFacts{3389, false, false}, {3389, A::Unsupported}},
      {true, rdp::RdpFacts{3389, true, false}, {3389, A::Disabled}},
      {true, rdp::RdpFacts{3390, true, true}, {3390, A::Ready}},
  };
  ServerState state;
  for (const auto& c : cases) {
    state.edit_settings([&](settings::Settings& s) { s.allow_rdp = c.allowed; });
    // The server's own configuration is const, so the hook goes into a copy. Each turn starts from
    // a fresh copy, so no host carries over to the next case.
    ServerConfig config = state.shared->config;
    if (c.host) {
      auto host = std::make_shared<test::FakeRdpHost>();
      host->now = *c.host;
      config.rdp = host;
    }
    const rdp::RdpNow now = rdp_now(config, *state.store);
    EXPECT_EQ(now.port, c.expected.port) << c.allowed << " " << c.host.has_value();
    EXPECT_EQ(now.availability, c.expected.availability) << c.allowed << " " << c.host.has_value();
  }
}

// Allows exactly the listed paths; a folder inside a listed one is refused.
class SetGate : public files::BrowseGate {
 public:
  explicit SetGate(std::set<std::filesystem::path> allowed) : allowed_(std::move(allowed)) {}
  bool allows(const std::filesystem::path& folder) override { return allowed_.contains(folder); }

 private:
  std::set<std::filesystem::path> allowed_;
};

TEST(FilesNow, EffectiveModeFromTheSettings) {
  using settings::FileAccess;
  struct Case {
    bool allow_files;
    std::optional<FileAccess> chosen;
    FileAccess mode;
  };
  // A chosen mode wins over allow_files, so {false, Write} gives Write. Only when none is chosen
  // does allow_files decide: true gives Read, false gives Off.
  const Case cases[] = {
      {true, std::nullopt, FileAccess::Read},  {true, FileAccess::Off, FileAccess::Off},
      {true, FileAccess::Both, FileAccess::Both}, {false, std::nullopt, FileAccess::Off},
      {false, FileAccess::Write, FileAccess::Write}, {false, FileAccess::Off, FileAccess::Off},
  };
  ServerState state;
  for (const auto& c : cases) {
    // All cases share one state, so both settings are written each time, including the reset of
    // file_access to none.
    state.edit_settings([&](settings::Settings& s) {
      s.allow_files = c.allow_files;
      s.file_access = c.chosen;
    });
    const FilesNow now = files_now(state.shared->config, *state.store);
    const bool off = c.mode == FileAccess::Off;
    EXPECT_EQ(now.mode, c.mode) << c.allow_files;
    EXPECT_EQ(now.off, off);
    EXPECT_EQ(now.on, !off);
  }
}

TEST(FilesNow, DefaultRootsThenTheUsersThroughTheGate) {
  ServerState state([](ServerConfig& c) {
    c.browse_roots = {{"desktop", "/home/u/Desktop"}, {"documents", "/home/u/Documents"}};
  });
  // Both folders end in "Work", which forces the keys apart: the first gets "folder:Work", the
  // second "folder:Work (2)".
  state.edit_settings([](settings::Settings& s) { s.browse_folders = {"/data/Work", "/media/usb/Work"}; });
  ServerConfig config = state.shared->config;

  const std::vector<files::Root> all{{"desktop", "/home/u/Desktop"},
                                     {"documents", "/home/u/Documents"},
                                     {"folder:Work", "/data/Work"},
                                     {"folder:Work (2)", "/media/usb/Work"}};
  EXPECT_EQ(files_now(config, *state.store).roots, all);

  // The gate drops roots after the keys are made, so a key does not change with the gate.
  config.browse_gate = std::make_shared<SetGate>(std::set<std::filesystem::path>{"/home/u/Documents", "/media/usb/Work"});
  // The second folder keeps its "(2)" although the first "Work" is gone. Numbering after the gate
  // would give it the key of a different folder.
  EXPECT_EQ(files_now(config, *state.store).roots, (std::vector<files::Root>{all[1], all[3]}));
}

TEST(FilesNow, RefreshWakesReceiversOnlyOnAChange) {
  ServerState state;
  Shared& shared = *state.shared;
  auto seen = shared.files_watch.subscribe();

  // Nothing was edited, so the recomputed value equals the published one and no receiver is woken.
  shared.refresh_files();
  EXPECT_FALSE(seen.has_changed());

  state.edit_settings([](settings::Settings& s) { s.browse_folders = {"/data/Work"}; });
  shared.refresh_files();
  ASSERT_TRUE(seen.has_changed());
  // borrow_and_update also marks the value as seen; without that, the has_changed check after the
  // next refresh would still be true from this change.
  EXPECT_EQ(seen.borrow_and_update()->roots, (std::vector<files::Root>{{"folder:Work", "/data/Work"}}));

  // FilesNow carries nothing about networks, so the recomputed value compares equal despite the
  // edited settings.
  state.edit_settings([](settings::Settings& s) { s.trusted_networks = {"home"}; });  // no file setting
  shared.refresh_files();
  EXPECT_FALSE(seen.has_changed());

  // With no mode chosen, this takes the effective mode from Read to Off, which is a change even
  // though the browse folders stay as they were.
  state.edit_settings([](settings::Settings& s) { s.allow_files = false; });
  shared.refresh_files();
  ASSERT_TRUE(seen.has_changed());
  EXPECT_TRUE(seen.borrow_and_update()->off);
}

}  // namespace
}  // namespace quillmere::server
