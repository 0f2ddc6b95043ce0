#include "platform/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillmere::autostart {
namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Exec= quoting of the desktop-entry format: the argument in double quotes with the double quote,
// backquote, dollar and backslash backslashed, then the string-value escape of each backslash,
// and %% for a literal %.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";  // a backslash, itself escaped for the string value
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string error_text(const std::string& what, const std::error_code& ec) {
  return what + ": " + ec.message();
}

// The running executable's path. A program replaced on disk while it runs (a package upgrade)
// reads back with " (deleted)" appended; the entry names the path itself, where the new one is.
Result<fs::path, std::string> running_executable() {
  constexpr std::string_view kReplaced = " (deleted)";
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Err(error_text("/proc/self/exe", ec));
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return fs::path(path);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<fs::path> launch_agent_file() {
  fs::path base;
  if (const char* config = env("XDG_CONFIG_HOME")) {
    base = config;
  } else if (const char* home = env("HOME")) {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / (std::string(kAppId) + ".desktop");
}

bool launch_at_login() {
  const auto file = launch_agent_file();
  std::error_code ec;
  return file && fs::symlink_status(*file, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::string, std::string> desktop_entry(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') return Err(std::string("not an absolute path"));
  for (char c : executable) {
    if (c == '\n' || c == '\r') return Err(std::string("a line break in the executable's path"));
  }
  return "[Desktop Entry]\nType=Application\nName=Quillmere PC\nExec=" + exec_argument(executable) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Status<std::string> set_launch_at_login(bool on) {
  const auto file = launch_agent_file();
  if (!file) return Err(std::string("HOME"));
  std::error_code ec;
  if (!on) {
    fs::remove(*file, ec);
    if (ec) return Err(error_text(file->string(), ec));
    return Unit{};
  }
  const auto executable = running_executable();
  if (!executable) return Err(executable.error());
  auto text = desktop_entry(executable->string());
  if (!text) return Err(text.error());
  if (read_text(*file) == *text) return Unit{};  // already names this executable
  fs::create_directories(file->parent_path(), ec);
  if (ec) return Err(error_text(file->parent_path().string(), ec));
  // Written beside the entry and renamed over it, so a login never finds half an entry.
  const fs::path temporary = file->string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return Err(file->string() + ": cannot write");
    }
  }
  fs::rename(temporary, *file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Err(error_text(file->string(), ec));
  }
  return Unit{};
}

}  // namespace quillmere::autostart
