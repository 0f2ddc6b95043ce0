/*
 * Runs zbarimg through a shell pipe and collects its raw output until the pipe ends.
 */
#include "support/qr_reader.hpp"

#include <cstdio>

namespace quillmere::test {

std::string read_qr(const std::filesystem::path& picture) {
  const std::string command = "zbarimg --raw -q '" + picture.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  // zbarimg ends its output with a newline that is not part of the code.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quillmere::test
