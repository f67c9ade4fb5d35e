// Running the built programs and shell tools from tests (the command's standard output as
// text, and its exit status), reading their JSON listings, and whole-file reads and writes.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The found items of a JSON Lines listing: the objects with a path (partition lines left
// out).
inline std::vector<nlohmann::json> JsonItems(const std::string& out) {
  std::vector<nlohmann::json> items;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.contains("path")) items.push_back(object);
  }
  return items;
}

inline const nlohmann::json* ItemByPath(const std::vector<nlohmann::json>& items,
                                        const std::string& path) {
  for (const auto& item : items)
    if (item["path"] == path) return &item;
  return nullptr;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace salvor::test
