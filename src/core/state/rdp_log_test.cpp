/*
 * Drives the log through its public calls against real files in a temporary folder, and checks
 * memory, stored text and captured warnings. The fixture opens logs under the remote file name and
 * rereads the file through a second log when a test asks what reached the disk. Times are plain
 * numbers passed in, so repeat windows and deferred writes are covered without waiting.
 */
#include "core/state/rdp_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::rdp_log {
namespace {

namespace fs = std::filesystem;

class RdpLogTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body; with an empty folder path the files would land in
  // the working directory.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  fs::path file() const { return dir / kRemoteFileName; }
  std::string file_text() const { return test::read_text(file()); }
  void write_file(std::string_view text) const { test::write_text(file(), text); }
  RdpLog open(std::size_t limit = kRemoteLimit) const {
    return RdpLog::open_file(dir, kRemoteFileName, limit);
  }
  // The entries as the file holds them now.
  std::vector<RdpAccess> on_disk() const {
    // Loading marks open entries as cut, so the result equals the in-memory list only when every
    // entry is closed. The limit of 1000 is well above what these tests store, so nothing is
    // trimmed, and the second log has nothing pending to write when it ends.
    RdpLog reread = RdpLog::open_file(dir, kRemoteFileName, 1000);
    return reread.entries();
  }

  std::string last_warning() const { return warnings.last(); }

  test::TempDir temp{"rdp-log"};
  // Initialised from temp, so it has to be declared after it.
  fs::path dir = temp.path();
  test::LogCapture warnings{log::get("quillmere_core::rdp_log"), 16};
};

// Builds closed entries with consecutive ids, each starting and ending at its index, so loading
// cuts none of them. A count of 2 and a first id of 5 give ids 5 and 6 with times 0 and 1.
std::string entries_json(std::size_t count, std::uint64_t first_id) {
  std::string text = "{\"entries\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(first_id + i) +
            ",\"deviceName\":\"p\",\"started\":" + std::to_string(i) + ",\"ended\":" +
            std::to_string(i) + ",\"remote\":true}";
  }
  return text + "]}";
}

// The three entries cover a closed tunnel with byte counts, a refused note and an open entry with
// an action. Together they show that empty members are left out, except the end, which is written
// as null. The text can be read without a flush because the log writes on the caller's thread by
// default.
TEST_F(RdpLogTest, FileLayoutIsByteExact) {
  RdpLog log = open();
  const auto id = log.begin("민지의 폰", true, 100);
  log.close(id, 160, TunnelBytes{5, 6});
  log.note("모르는 폰", std::nullopt, "unauthorized", std::nullopt, 200);
  const auto open_id = log.begin("Pixel \"8\"", false, 300);
  log.note_action(open_id, "lock");
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"deviceName\": \"민지의 폰\",\n"
            "      \"started\": 100,\n"
            "      \"ended\": 160,\n"
            "      \"remote\": true,\n"
            "      \"notified\": false,\n"
            "      \"toPhone\": 5,\n"
            "      \"toPc\": 6\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"deviceName\": \"모르는 폰\",\n"
            "      \"started\": 200,\n"
            "      \"ended\": 200,\n"
            "      \"remote\": true,\n"
            "      \"notified\": false,\n"
            "      \"refused\": \"unauthorized\",\n"
            "      \"attempts\": 1\n"
            "    },\n"
            "    {\n"
            "      \"id\": 3,\n"
            "      \"deviceName\": \"Pixel \\\"8\\\"\",\n"
            "      \"started\": 300,\n"
            "      \"ended\": null,\n"
            "      \"remote\": false,\n"
            "      \"notified\": false,\n"
            "      \"actions\": [\n"
            "        \"lock\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_FALSE(fs::exists(dir / "remote-access.tmp"));
}

// The unknown key "later" is skipped without a warning, so a file with extra members still loads.
TEST_F(RdpLogTest, OpenEntriesFoundAtLoadAreCut) {
  write_file(R"({"entries":[{"id":4,"deviceName":"a","started":10,"ended":null,"remote":false,
                             "notified":true,"actions":["lock"],"later":"ignored"}]})");
  RdpLog log = open();
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.entries()[0].cut);
  EXPECT_FALSE(log.entries()[0].ended.has_value());
  EXPECT_EQ(log.next_id(), 5u);
  EXPECT_TRUE(warnings.lines().empty());

  log.note_action(4, "sleep");  // a cut entry takes no actions and cannot be closed
  log.close(4, 99);
  EXPECT_EQ(log.entries()[0].actions, std::vector<std::string>{"lock"});
  log.save();
  // The null end and the cut mark are stored together, so the entry stays cut after another load.
  // The leading spaces tie the match to a member of an entry.
  EXPECT_NE(file_text().find("      \"ended\": null,\n"), std::string::npos);
  EXPECT_NE(file_text().find("      \"cut\": true,\n"), std::string::npos);
}

TEST_F(RdpLogTest, LimitKeepsNewestAndIdsKeepGrowing) {
  // The oldest entry carries the largest id: the next id is counted before the oldest go.
  std::string text = entries_json(60, 1);
  // The 7 is the length of the searched text, whose comma ties the match to the whole number 1.
  // The ids then run 900, 2, 3 up to 60.
  text.replace(text.find("\"id\":1,"), 7, "\"id\":900,");
  write_file(text);
  RdpLog log = open(50);
  ASSERT_EQ(log.entries().size(), 50u);
  // Ten of the 60 entries are dropped, ids 900 and 2 to 10, which leaves 11 in front. The next id
  // still follows the dropped 900.
  EXPECT_EQ(log.entries().front().id, 11u);
  EXPECT_EQ(log.next_id(), 901u);

  write_file(R"({"entries":[]})");
  EXPECT_EQ(open().next_id(), 1u);

  RdpLog one = open(0);  // a limit of 0 keeps one entry
  one.begin("a", true, 1);
  one.begin("b", true, 2);
  ASSERT_EQ(one.entries().size(), 1u);
  EXPECT_EQ(one.entries()[0].device_name, "b");
}

TEST_F(RdpLogTest, IdsSaturate) {
  // The id is the largest 64-bit value, so there is no higher one to give. The new entry repeats
  // it and the counter stays put.
  write_file(R"({"entries":[{"id":18446744073709551615,"deviceName":"a","started":1,"ended":2,"remote":true}]})");
  RdpLog log = open();
  EXPECT_EQ(log.next_id(), 18446744073709551615u);
  EXPECT_EQ(log.begin("b", true, 3), 18446744073709551615u);
  EXPECT_EQ(log.next_id(), 18446744073709551615u);
}

TEST_F(RdpLogTest, MissingOrDamagedFileStartsEmpty) {
  {
    // The inner scope ends the log before the file check, so the destructor is shown to write
    // nothing either.
    RdpLog log = open();
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(log.next_id(), 1u);
  }
  EXPECT_FALSE(fs::exists(file())) << "nothing is written at load";
  EXPECT_TRUE(warnings.lines().empty()) << "a missing file is not worth a warning";

  // Each text breaks a different rule: syntax, the type or presence of "entries", a repeated key,
  // a missing member, a null where a value may only be left out, or a number out of range. The
  // attempts value 4294967296 is one more than 32 bits can hold.
  const std::string_view damaged[] = {
      "not json",
      R"({"entries":{}})",
      R"({})",
      R"({"entries":[],"entries":[]})",
      R"({"entries":[{"id":1,"deviceName":"a","started":1,"ended":null}]})",  // no "remote"
      R"({"entries":[{"id":1,"id":2,"deviceName":"a","started":1,"remote":true}]})",
      R"({"entries":[{"id":1,"deviceName":"a","started":1,"remote":true,"notified":null}]})",
      R"({"entries":[{"id":1,"deviceName":"a","started":1,"remote":true,"attempts":4294967296}]})",
      R"({"entries":[{"id":-1,"deviceName":"a","started":1,"remote":true}]})",
      R"({"entries":[{"id":1,"deviceName":"a","started":1,"remote":true,"actions":[1]}]})",
  };
  for (const auto text : damaged) {
    write_file(text);
    RdpLog log = open();
    EXPECT_TRUE(log.entries().empty()) << text;
    EXPECT_EQ(file_text(), text) << "a damaged file stays until the next write";
    // Only the fixed start of the message is compared, since the reason after it differs from text
    // to text.
    EXPECT_NE(last_warning().find("원격 화면 접속 기록을 읽을 수 없어 새로 시작합니다: "),
              std::string::npos)
        << text;
  }
}

TEST_F(RdpLogTest, NotesMergeIntoTheAttemptTheyRepeat) {
  struct Note {
    std::optional<std::string> device_id;
    std::optional<std::string> refused;
    std::optional<std::string> event;
    std::uint64_t at;
  };
  // Each row replays its notes on an empty log, then gives the expected number of entries and the
  // attempts of the newest. A merged pair shows 1 and 2, a separate pair 2 and 1.
  const struct {
    std::string_view what;
    std::vector<Note> notes;
    std::size_t entries;
    std::uint32_t last_attempts;
  } cases[] = {
      {"unknown phones, any reasons, ten minutes apart",
       {{{}, "unauthorized", {}, 1000}, {{}, "pairing", {}, 1600}}, 1, 2},
      {"exactly an hour after the last end", {{{}, "pairing", {}, 1000}, {{}, "pairing", {}, 4600}}, 1, 2},
      {"an hour and a second after", {{{}, "pairing", {}, 1000}, {{}, "pairing", {}, 4601}}, 2, 1},
      {"the same paired phone for the same reason",
       {{"d1", "unauthorized", {}, 1000}, {"d1", "unauthorized", {}, 1100}}, 1, 2},
      {"a paired phone, then an unknown one",
       {{"d1", "unauthorized", {}, 1000}, {{}, "unauthorized", {}, 1100}}, 2, 1},
      {"the same wake event", {{"d1", {}, "wake", 1000}, {"d1", {}, "wake", 1005}}, 1, 2},
      {"wake from two phones", {{"d1", {}, "wake", 1000}, {"d2", {}, "wake", 1005}}, 2, 1},
      {"a clock that went back", {{{}, "pairing", {}, 1000}, {{}, "pairing", {}, 900}}, 1, 2},
  };
  for (const auto& c : cases) {
    // Without this the log would load the entries of the previous case and could merge into them.
    fs::remove(file());
    RdpLog log = open();
    for (const auto& n : c.notes) log.note("폰", n.device_id, n.refused, n.event, n.at);
    ASSERT_EQ(log.entries().size(), c.entries) << c.what;
    const auto& last = log.entries().back();
    EXPECT_EQ(last.attempts, c.last_attempts) << c.what;
    // Only a merged case has its first and last note in the same entry. For the clock that went
    // back, the end is the larger of 1000 and 900.
    if (c.entries == 1) {
      const auto& first = c.notes.front();
      EXPECT_EQ(last.refused, first.refused) << c.what << ": the first reason stays";
      EXPECT_EQ(last.started, first.at) << c.what;
      EXPECT_EQ(last.ended, std::max(first.at, c.notes.back().at)) << c.what;
    }
  }
}

TEST_F(RdpLogTest, RepeatedNotesDeferTheirWrite) {
  const auto attempts_on_disk = [&] { return on_disk().back().attempts; };
  {
    RdpLog log = open();
    log.note("폰", std::nullopt, "pairing", std::nullopt, 1000);
    EXPECT_EQ(attempts_on_disk(), 1u);
    log.note("폰", std::nullopt, "pairing", std::nullopt, 1002);
    log.note("폰", std::nullopt, "pairing", std::nullopt, 1004);
    EXPECT_TRUE(log.write_pending());
    EXPECT_EQ(attempts_on_disk(), 1u) << "repeats within 10 s of the last write wait";
    // The repeats at 1002 and 1004 did not move the last write from 1000, so the gap is exactly 10
    // and this one is written. The count is the first note plus three repeats.
    log.note("폰", std::nullopt, "pairing", std::nullopt, 1010);
    EXPECT_FALSE(log.write_pending());
    EXPECT_EQ(attempts_on_disk(), 4u) << "10 s after the last write it is written";

    log.note("폰", std::nullopt, "pairing", std::nullopt, 1012);
    EXPECT_EQ(attempts_on_disk(), 4u);
    log.begin("other", true, 1013);  // any write catches up
    // The repeated entry is now the older of the two, so it is at the front.
    EXPECT_EQ(on_disk().front().attempts, 5u);

    // This differs from the newest entry, so it is appended and written at once. The repeat a
    // second later is held back, and the disk still shows 1 until the scope ends.
    log.note("폰", "d1", std::nullopt, "wake", 1014);
    log.note("폰", "d1", std::nullopt, "wake", 1015);
    EXPECT_EQ(on_disk().back().attempts, 1u);
  }
  EXPECT_EQ(on_disk().back().attempts, 2u) << "the end of the log writes what is pending";

  RdpLog moved_from = open();
  // The time of the last write is not stored, so a reloaded log starts from 0. This repeat of the
  // stored wake entry is therefore written at once, and the one at 1017 becomes pending.
  moved_from.note("폰", "d1", std::nullopt, "wake", 1016);
  moved_from.note("폰", "d1", std::nullopt, "wake", 1017);
  RdpLog owner = std::move(moved_from);
  EXPECT_TRUE(owner.write_pending());
  EXPECT_FALSE(moved_from.write_pending());  // NOLINT(bugprone-use-after-move): the moved-from writes nothing
}

TEST_F(RdpLogTest, ActionsAreCappedAndImmediateRepeatsDropped) {
  RdpLog log = open();
  const auto id = log.begin("폰", true, 1);
  for (const auto* a : {"lock", "lock", "sleep", "lock"}) log.note_action(id, a);
  EXPECT_EQ(log.entries()[0].actions, (std::vector<std::string>{"lock", "sleep", "lock"}));
  // Three actions are already held, so 17 more fit, numbered 0 to 16; the other 13 are dropped.
  for (int i = 0; i < 30; ++i) log.note_action(id, "파일 보냄: " + std::to_string(i));
  EXPECT_EQ(log.entries()[0].actions.size(), kMaxActions);
  EXPECT_EQ(log.entries()[0].actions.back(), "파일 보냄: 16");
  EXPECT_EQ(on_disk()[0].actions, log.entries()[0].actions);

  log.note_action(id + 1, "lock");  // no such entry
  log.close(id, 5);
  log.note_action(id, "restart");  // a closed entry takes no more actions
  EXPECT_EQ(log.entries()[0].actions.size(), kMaxActions);
  EXPECT_EQ(log.entries()[0].ended, 5u);
}

TEST_F(RdpLogTest, QueriesAndNotifiedMarks) {
  RdpLog log = open();
  log.begin("a", true, 1);
  log.begin("b", true, 2);
  const auto recent = log.recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].device_name, "b");
  EXPECT_EQ(log.unnotified().size(), 2u);

  log.mark_notified();
  EXPECT_TRUE(log.unnotified().empty());
  // The file is oldest first, so index 1 is "b", while recent gives "b" at index 0.
  EXPECT_TRUE(on_disk()[1].notified);

  // With the file removed, any write by the second call would show as a new file.
  fs::remove(file());
  log.mark_notified();
  EXPECT_FALSE(fs::exists(file())) << "nothing changed, nothing written";
}

TEST_F(RdpLogTest, FailedWriteIsLoggedAndMemoryKept) {
  // The folder "gone" is not created, so loading finds no file and the later write has nowhere to
  // go.
  RdpLog log = RdpLog::open_file(dir / "gone", kRemoteFileName, kRemoteLimit);
  log.begin("a", true, 1);
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_NE(last_warning().find("원격 화면 접속 기록을 파일에 쓰지 못했습니다: "),
            std::string::npos);
}

// Written on a pool, a log changes on disk after the pool ran its write: a burst ends with the
// newest entries, and a failed write is logged as when the caller writes.
TEST_F(RdpLogTest, WritesOnThePoolEndWithTheNewestEntriesAndLogFailures) {
  // Declared before the logs so that it outlives them: their destructors wait for writes that run
  // on it.
  boost::asio::thread_pool pool(2);
  {
    RdpLog log = open();
    log.write_on(pool.get_executor());
    // Each note has its own device id, so none merge and each asks for a save. The 30 entries stay
    // under the limit of 50.
    for (std::uint64_t i = 0; i < 30; ++i) log.note("폰", "id-" + std::to_string(i), "refused", std::nullopt, i);
    log.flush();
    // The lists can be compared whole because notes are closed entries, which a reload does not
    // mark as cut.
    EXPECT_EQ(on_disk(), log.entries());
    log.begin("a", true, 100);
  }  // the end of the log waits for its last write
  EXPECT_EQ(on_disk().back().device_name, "a");

  RdpLog gone = RdpLog::open_file(dir / "gone", kRemoteFileName, kRemoteLimit);
  gone.write_on(pool.get_executor());
  gone.begin("a", true, 1);
  // The warning comes from the thread that writes, so the check has to wait for that write to
  // finish.
  gone.flush();
  EXPECT_NE(last_warning().find("원격 화면 접속 기록을 파일에 쓰지 못했습니다: "), std::string::npos);
}

}  // namespace
}  // namespace quillmere::rdp_log
