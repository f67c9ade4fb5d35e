// Runs the real `salvor` program as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

struct Result {
  int status = -1;
  std::string out;
};

Result RunSalvor(const std::string& args) {
  const std::string cmd = std::string(SALVOR_RUNTIME_DIR) + "/salvor " + args + " 2>&1";
  Result r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Program, HelpAndUsageErrors) {
  struct Case {
    const char* args;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {"--help", 0, "Usage"},
      {"", 0, "Usage"},
      {"--no-such-flag", 2, "no-such-flag"},
      {"no-such-command", 2, "no-such-command"},
  };
  for (const auto& c : cases) {
    const Result r = RunSalvor(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST(Program, VersionNamesEditionAndLanguage) {
  const Result r = RunSalvor("--version");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("salvor "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("edition: Standard"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("language: en"), std::string::npos) << r.out;
}

}  // namespace
