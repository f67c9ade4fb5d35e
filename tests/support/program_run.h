// Running the built programs and shell tools from tests: the command's standard output
// as text, and its exit status.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace salvor::test {

// A path quoted for the shell (test paths hold no single quote).
inline std::string Quote(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// Runs `command` through the shell and returns what it wrote to standard output; `status`,
// when given, receives its exit status (-1 when it did not exit normally).
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int raw = ::pclose(p);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

#ifdef SALVOR_RUNTIME_DIR
// The command line of the salvor program built beside the tests, in the C locale.
inline std::string SalvorCommand(const std::string& args) {
  return "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' " + args;
}

// Runs salvor with `args`, its error output dropped, and returns its standard output.
inline std::string RunSalvor(const std::string& args, int* status = nullptr) {
  return CommandOutput(SalvorCommand(args) + " 2>/dev/null", status);
}
#endif

}  // namespace salvor::test
