/*
 * Pins the settings file's text form in both directions and the two checks a record offers. The
 * write tests compare exact text and then read it back, so a change of key order, indentation or
 * escaping shows up even when the round trip still works. The read tests are tables of accepted
 * and rejected texts, and the record tests work on Settings values without any JSON.
 */
#include "core/state/settings.hpp"

#include <gtest/gtest.h>

namespace quillmere::settings {
namespace {

// The whole default file byte by byte. A new, renamed or moved key in Settings::fields() has to be
// matched here, as does a changed default.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"allowScreenView\": true,\n"
    "  \"launchAtLogin\": true,\n"
    "  \"viewNoticeShown\": false,\n"
    "  \"firewallNotice\": \"\",\n"
    "  \"allowRemote\": false,\n"
    "  \"allowDirect\": false,\n"
    "  \"remoteExplained\": false,\n"
    "  \"remoteNoticeShown\": false,\n"
    "  \"allowRdp\": false,\n"
    "  \"firstQrShown\": false,\n"
    "  \"allowFiles\": true,\n"
    "  \"allowBrowse\": true,\n"
    "  \"browseFolders\": [],\n"
    "  \"fileAccess\": null,\n"
    "  \"trustedNetworks\": [],\n"
    "  \"declinedNetworks\": []\n"
    "}";

TEST(SettingsWrite, DefaultRecordIsByteExactAndReadsBack) {
  EXPECT_EQ(write(Settings{}), kDefaultFile);
  const auto back = read(kDefaultFile);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Settings{});
}

TEST(SettingsWrite, ListsTextsAndModeAreLaidOutAndReadBack) {
  Settings s;
  s.firewall_notice = "narrow";
  s.allow_remote = true;
  // The second path holds a quote, a backslash and a newline, which must come out escaped, while
  // the Korean letters of the first stay as they are.
  s.browse_folders = {"/home/민지/사진", "/tmp/a \"quoted\"\\dir\n"};
  s.file_access = FileAccess::Both;
  s.trusted_networks = {"net-1"};
  const std::string text = write(s);
  EXPECT_NE(text.find("  \"firewallNotice\": \"narrow\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"browseFolders\": [\n"
                      "    \"/home/민지/사진\",\n"
                      "    \"/tmp/a \\\"quoted\\\"\\\\dir\\n\"\n"
                      "  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"fileAccess\": \"both\",\n"
                      "  \"trustedNetworks\": [\n"
                      "    \"net-1\"\n"
                      "  ],\n"
                      "  \"declinedNetworks\": []\n"
                      "}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  const auto back = read(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsRead, AcceptedFiles) {
  Settings rdp_on;
  rdp_on.allow_rdp = true;
  Settings leading;  // the array form: leading values in key order, the rest at defaults
  leading.allow_screen_view = false;
  // Already the default; it is set so that these four lines mirror the four values of the array
  // case below.
  leading.launch_at_login = true;
  leading.view_notice_shown = true;
  leading.firewall_notice = "rule";
  Settings read_mode;
  read_mode.file_access = FileAccess::Read;
  // Beyond plain defaults, the cases show that an unknown key may hold nested values and may even
  // repeat, that a null "fileAccess" means no choice was made, and that an empty array is as good
  // as an empty object.
  const struct {
    std::string_view text;
    Settings expected;
  } cases[] = {
      {"{}", Settings{}},
      {" \n\t{ } \n", Settings{}},
      {R"({"allowRdp": true, "later": {"nested": [1, {"x": null}]}})", rdp_on},
      {R"({"unknown": 1, "unknown": 2, "allowRdp": true})", rdp_on},
      {R"({"fileAccess": null})", Settings{}},
      {R"({"fileAccess": "read"})", read_mode},
      {R"([false, true, true, "rule"])", leading},
      {"[]", Settings{}},
  };
  for (const auto& c : cases) {
    const auto got = read(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(SettingsRead, RejectedFiles) {
  // The second case repeats a key with a value of the wrong type and still expects the duplicate
  // error, so the repeat must be noticed before the value is judged. The long array holds 17
  // values: the first 16 are the defaults in key order, so its length is the one thing wrong with
  // it.
  const struct {
    std::string_view text;
    std::string_view error;  // empty: any error text
  } cases[] = {
      {R"({"allowRdp": true, "allowRdp": false})", "duplicate field `allowRdp`"},
      {R"({"allowRdp": true, "allowRdp": 7})", "duplicate field `allowRdp`"},
      {R"({"allowScreenView": null})", ""},
      {R"({"browseFolders": ["/a", 3]})", ""},
      {R"({"browseFolders": "/a"})", ""},
      {R"({"firewallNotice": 1})", ""},
      {R"({"fileAccess": "READ"})",
       "unknown variant `READ`, expected one of `off`, `read`, `write`, `both`"},
      {R"({"fileAccess": 1})", ""},
      {R"({} x)", ""},
      {R"({"allowRdp": tru})", ""},
      {R"("allowRdp")", ""},
      {"null", ""},
      {"", ""},
      {"[true,true,false,\"\",false,false,false,false,false,false,true,true,[],null,[],[],true]", ""},
      {"[null]", ""},
  };
  for (const auto& c : cases) {
    const auto got = read(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(SettingsRecord, EffectiveFileAccess) {
  // With no mode chosen, allow_files decides between Read and Off. The last two cases set it
  // against the chosen mode, and the choice wins both times, even when that choice is Off.
  const struct {
    bool allow_files;
    std::optional<FileAccess> chosen;
    FileAccess expected;
  } cases[] = {
      {false, std::nullopt, FileAccess::Off},
      {true, std::nullopt, FileAccess::Read},
      {true, FileAccess::Off, FileAccess::Off},
      {false, FileAccess::Write, FileAccess::Write},
  };
  for (const auto& c : cases) {
    Settings s;
    s.allow_files = c.allow_files;
    s.file_access = c.chosen;
    EXPECT_EQ(s.effective_file_access(), c.expected);
  }
}

TEST(SettingsRecord, TextsValidChecksEveryText) {
  Settings s;
  EXPECT_TRUE(s.texts_valid());
  // The byte 0xff cannot occur in UTF-8. It sits in the second item of the last list checked, so
  // the test fails if the check stops at the first item or leaves that list out.
  s.declined_networks = {"ok", std::string("\xff\xfe", 2)};
  EXPECT_FALSE(s.texts_valid());
}

}  // namespace
}  // namespace quillmere::settings
