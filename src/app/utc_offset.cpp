/*
 * Asks a date program for the local offset from UTC and turns its answer into seconds.
 * utc_offset_secs runs the program through output_of, which collects its standard output from a
 * pipe, and hands the text to parse_utc_offset. Either step can give none, and both cases end as
 * 0, the same value as UTC itself.
 */
#include "app/utc_offset.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>

extern char** environ;

namespace quillmere::utc_offset {
namespace {

inline constexpr std::size_t kMaxOutputBytes = 256;  // "+0900\n" and then some

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The program's standard output (at most kMaxOutputBytes); none when it cannot be started.
std::optional<std::string> output_of(const std::string& program) {
  int pipe_ends[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 puts on
  // its standard output stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::string format = "+%z";
  char* argv[] = {const_cast<char*>(program.c_str()), format.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[64];
  // End of file comes only because this process has closed its own write end above. Output past
  // the limit is still read, so the child does not block on a full pipe.
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kMaxOutputBytes) out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  // Reaps the child; its exit status plays no part in the result.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  std::int32_t digits[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i + 1];
    if (c < '0' || c > '9') return std::nullopt;
    digits[i] = c - '0';
  }
  // "-0330" gives 3 * 3600 + 30 * 60 = 12600, negated below. Two digits are the only limit on
  // hours and minutes.
  const std::int32_t secs = (digits[0] * 10 + digits[1]) * 3600 + (digits[2] * 10 + digits[3]) * 60;
  return text[0] == '-' ? -secs : secs;
}

std::int32_t utc_offset_secs(const std::string& program) {
  const auto out = output_of(program);
  if (!out) return 0;
  return parse_utc_offset(*out).value_or(0);
}

}  // namespace quillmere::utc_offset
