/*
 * Runs install on production configurations kept under a temporary directory and checks what it
 * leaves in them: folders, gate, screen and relay. The folder names come from user-dirs files that
 * the tests write, found through environment variables that are set for one test and put back
 * after it. One test also runs the folder probe on worker threads, to show the gate opening for
 * folders that exist. A test screen stands in for the X server's in each install, so no test
 * depends on a display for its screen.
 */
#include "app/desktop_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/system_checks.hpp"
#include "app/user_event.hpp"
#include "app/workers.hpp"
#include "core/remote/relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_screen.hpp"

namespace quillmere::desktop_parts {
namespace {

namespace fs = std::filesystem;
using files::Root;

// The longest wait for the probe's answers; past it the test fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(20);

// Sets an environment variable for the test's length.
class Variable {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object, as a literal does.
  // The old value is copied before setenv can invalidate it.
  Variable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable is unset again, not left empty. Two objects on one name undo in reverse
  // order of their making, so the first one's saved value is what remains.
  ~Variable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The roots the gate offers now.
std::vector<std::string> offered_keys(const server_config::ServerConfig& server) {
  // Needs a server that install has been through, since the gate is dereferenced.
  std::vector<std::string> keys;
  for (const Root& root : files::offered_roots(server.browse_roots, *server.browse_gate)) keys.push_back(root.first);
  return keys;
}

// Follows one home from install, when the gate still offers nothing, to the end of the probe.
TEST(DesktopParts, AHomesReceiveFolderAndRootsAreOfferedOnceTheProbeFindsThemReadable) {
  test::TempDir temp("desktop-parts");
  const fs::path home = temp.path() / "home";
  // The user's folder names: Documents renamed, Music set to the home itself (turned off).
  fs::create_directories(temp.path() / "config");
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before install reads it.
  std::ofstream(temp.path() / "config" / "user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\nXDG_MUSIC_DIR=\"$HOME/\"\n";
  const Variable config_home("XDG_CONFIG_HOME", (temp.path() / "config").string());
  // Downloads, Pictures and Videos are not created here: they are default roots all the same, but
  // the probe must not open them.
  for (const char* folder : {"Desktop", "문서", "extra"}) fs::create_directories(home / folder);

  auto server = server_config::ServerConfig::production(temp.path() / "settings");
  const Options options{.home = home,
                        .screen = std::make_shared<test::TestScreen>(),
                        .relay_url = "wss://127.0.0.1:9/r",
                        .builtin_relay = true};
  const Parts parts = install(server, options, std::make_shared<reaper::Reaper>());

  EXPECT_EQ(server.shared_folder, home / "Downloads" / "Quillmere");
  // Documents takes the renamed folder, Music is absent because its entry names the home, and the
  // folders without an entry keep their English names.
  const std::vector<Root> roots = {{"desktop", home / "Desktop"},     {"documents", home / "문서"},
                                   {"downloads", home / "Downloads"}, {"pictures", home / "Pictures"},
                                   {"videos", home / "Videos"}};
  EXPECT_EQ(parts.default_roots, roots);
  EXPECT_EQ(server.browse_roots, roots);
  ASSERT_NE(parts.gate, nullptr);
  EXPECT_EQ(server.browse_gate, parts.gate);
  EXPECT_TRUE(offered_keys(server).empty()) << "offered before the probe tried them";
  EXPECT_EQ(server.screen, options.screen);
  EXPECT_NE(server.rdp, nullptr);
  EXPECT_FALSE(server.rdp_offered);
  EXPECT_EQ(server.bt_address, std::nullopt);
  ASSERT_TRUE(server.relay);
  EXPECT_EQ(server.relay->url, "wss://127.0.0.1:9/r");

  // The probe as start-up runs it: the default roots, then the user's browse folders.
  settings::Settings settings;
  settings.file_access = settings::FileAccess::Both;
  // One folder that exists and one that does not, so the probe has to tell them apart outside the
  // default roots too.
  settings.browse_folders = {(home / "extra").string(), (home / "gone").string()};
  const auto folders = system_checks::folders_to_try(settings, parts.default_roots);
  // Atomic because it may be raised on another thread while this one polls it. Declared before the
  // inbox and the workers, so it outlives the callback that refers to it.
  std::atomic<std::size_t> checked{0};
  // Counts events of whatever kind, so the wait below relies on one event for each folder tried.
  auto inbox = std::make_shared<user_event::Inbox>([&](const user_event::UserEvent&) { ++checked; });
  workers::Workers workers;
  const auto probe = system_checks::FolderProbe::start(workers, parts.gate, user_event::Proxy(inbox));
  probe.send(folders);
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (checked < folders.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(checked, folders.size());
  // The extra folder is missing here although its probe succeeds: it is no entry of browse_roots,
  // so the gate is asked about it directly.
  EXPECT_EQ(offered_keys(server), (std::vector<std::string>{"desktop", "documents"}));
  EXPECT_TRUE(parts.gate->allows(home / "extra"));
  EXPECT_FALSE(parts.gate->allows(home / "gone"));
  workers.close();
}

TEST(DesktopParts, FilesAreReceivedInTheUsersOwnDownloadFolderWhichIsOfferedToo) {
  // A Korean desktop: the user's folders under their Korean names in the home's user-dirs file.
  test::TempDir temp("desktop-parts");
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\nXDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n";
  // Must be set before of_this_user, which reads HOME when called.
  const Variable user_home("HOME", home.string());
  // Made to save the old value and put it back at the end. The unsetenv after it then removes the
  // variable, so the user-dirs file is looked for in the home's .config.
  const Variable no_config_home("XDG_CONFIG_HOME", "");
  ::unsetenv("XDG_CONFIG_HOME");

  auto server = server_config::ServerConfig::production(temp.path() / "settings");
  auto options = Options::of_this_user();
  options.screen = std::make_shared<test::TestScreen>();
  // The returned Parts is dropped; the server's own pointer keeps the gate alive.
  install(server, options, std::make_shared<reaper::Reaper>());

  EXPECT_EQ(server.shared_folder, home / "다운로드" / "Quillmere");
  EXPECT_EQ(browse::receive_folder(home), home / "다운로드" / "Quillmere") << "the folder the menu opens";
  const auto downloads = std::find_if(server.browse_roots.begin(), server.browse_roots.end(),
                                      [](const Root& root) { return root.first == "downloads"; });
  // Stops the test before the end iterator could be dereferenced.
  ASSERT_NE(downloads, server.browse_roots.end());
  EXPECT_EQ(downloads->second, home / "다운로드");
  EXPECT_TRUE(files::under(*server.shared_folder, downloads->second)) << "received files outside the offered root";
}

TEST(DesktopParts, TheRelayAddressIsReplacedOrTheRelayLeftOutAndWithoutAHomeNoFiles) {
  struct Case {
    std::optional<std::string> url;
    bool builtin;
    std::optional<std::string> relay;  // its address; none: no relay link
  };
  const std::string builtin = relay::RelayConfig::production().url;
  // Each pairing of an address given or not with the built-in relay on or off. Only the second
  // row, with neither, loses the relay; in the last, the given address wins over the built-in one.
  const Case cases[] = {
      {std::nullopt, true, builtin},
      {std::nullopt, false, std::nullopt},
      {"wss://127.0.0.1:9/r", false, "wss://127.0.0.1:9/r"},
      {"wss://127.0.0.1:9/r", true, "wss://127.0.0.1:9/r"},
  };
  test::TempDir temp("desktop-parts");
  for (const Case& c : cases) {
    // A new configuration for each row, because install may have reset the relay of the one
    // before.
    auto server = server_config::ServerConfig::production(temp.path() / "settings");
    const Options options{.home = std::nullopt, .screen = std::make_shared<test::TestScreen>(), .relay_url = c.url,
                          .builtin_relay = c.builtin};
    const Parts parts = install(server, options, std::make_shared<reaper::Reaper>());
    const std::string label = c.url.value_or("-") + (c.builtin ? " builtin" : "");
    EXPECT_EQ(server.relay ? std::optional(server.relay->url) : std::nullopt, c.relay) << label;
    EXPECT_EQ(server.shared_folder, std::nullopt) << label;
    EXPECT_TRUE(server.browse_roots.empty()) << label;
    EXPECT_TRUE(parts.default_roots.empty()) << label;
  }
}

TEST(DesktopParts, TheApplicationsOptionsComeFromHomeAndTheRelayVariable) {
  const Variable home("HOME", "/home/someone");
  const Variable relay(relay::kUrlVariable, "wss://127.0.0.1:9/r");
  const Options options = Options::of_this_user();
  EXPECT_EQ(options.home, fs::path("/home/someone"));
  EXPECT_EQ(options.relay_url, "wss://127.0.0.1:9/r");
  EXPECT_TRUE(options.builtin_relay);
  EXPECT_EQ(options.screen, nullptr);
  // Shadows the first HOME until the test ends. Empty must count as none, or the folders would be
  // built on an empty path.
  const Variable no_home("HOME", "");
  EXPECT_EQ(Options::of_this_user().home, std::nullopt);
}

}  // namespace
}  // namespace quillmere::desktop_parts
