#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::autostart {
namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("autostart-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    saved_home_ = save("HOME");
    saved_config_ = save("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
    fs::remove_all(home_);
  }
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1); else ::unsetenv(name);
  }
  fs::path home_;
  std::optional<std::string> saved_home_, saved_config_;
};

TEST_F(Autostart, OnWritesAnEntryForThisExecutableOffRemovesItTwice) {
  const fs::path file = home_ / ".config/autostart/app.quillmere.pc.desktop";
  EXPECT_EQ(launch_agent_file(), file);
  EXPECT_FALSE(launch_at_login());
  ASSERT_TRUE(set_launch_at_login(true));
  EXPECT_TRUE(launch_at_login());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"), std::string::npos);
  EXPECT_TRUE(set_launch_at_login(false));
  EXPECT_FALSE(launch_at_login());
  EXPECT_TRUE(set_launch_at_login(false));
}

TEST_F(Autostart, AnEntryForAnotherExecutableIsRewrittenOneForThisOneIsLeftAsItIs) {
  const fs::path file = home_ / ".config/autostart/app.quillmere.pc.desktop";
  const auto text_of = [&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const auto inode_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  // Switched on while an earlier build ran: the entry names that build's executable.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << *desktop_entry("/home/u/src/build/quillmere-pc");
  ASSERT_TRUE(set_launch_at_login(true));
  const std::string now = *desktop_entry(fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(text_of(), now);
  const auto written = inode_of();
  ASSERT_TRUE(set_launch_at_login(true));
  EXPECT_EQ(inode_of(), written) << "an entry that already names this executable was written again";
  EXPECT_EQ(text_of(), now);
}

TEST_F(Autostart, XdgConfigHomeWinsAndAnyFileCountsAsOn) {
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  const fs::path file = home_ / "cfg/autostart/app.quillmere.pc.desktop";
  EXPECT_EQ(launch_agent_file(), file);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "garbage";
  EXPECT_TRUE(launch_at_login());
}

TEST_F(Autostart, FailuresAreReported) {
  ::unsetenv("HOME");
  EXPECT_EQ(launch_agent_file(), std::nullopt);
  EXPECT_FALSE(launch_at_login());
  auto no_home = set_launch_at_login(true);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "HOME");

  // A file where the autostart folder should be: switching on fails and says so.
  ::setenv("HOME", home_.c_str(), 1);
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config/autostart") << "not a folder";
  EXPECT_FALSE(set_launch_at_login(true));
}

TEST(DesktopEntry, QuotesTheExecutablePath) {
  EXPECT_EQ(*desktop_entry("/opt/q/quillmere-pc"),
            "[Desktop Entry]\nType=Application\nName=Quillmere PC\nExec=\"/opt/q/quillmere-pc\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Quote, backquote, dollar and backslash are escaped for Exec and then for the string value.
  const auto tricky = *desktop_entry(R"(/a b/"x"`$y\z 100%)");
  EXPECT_NE(tricky.find(R"(Exec="/a b/\\"x\\"\\`\\$y\\\\z 100%%")"), std::string::npos);
  EXPECT_FALSE(desktop_entry("/a\nb"));
  EXPECT_FALSE(desktop_entry("relative/q"));
}

}  // namespace
}  // namespace quillmere::autostart
