// Runs the real `salvor` program as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

// Outcome of one run: status stays -1 when popen fails or the program ends by a signal, and out
// holds stdout and stderr together.
struct Result {
  int status = -1;
  std::string out;
};

// The directory is single-quoted, but args are pasted in raw so that cases can use shell quoting
// such as '' for an empty value. LANG=C keeps the messages in the C locale so substring checks
// match, and 2>&1 folds stderr into the captured text.
Result RunSalvor(const std::string& args, const std::string& dir = SALVOR_RUNTIME_DIR) {
  const std::string cmd = "LANG=C '" + dir + "/salvor' " + args + " 2>&1";
  Result r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  // Only a normal exit yields a code; death by a signal is reported as -1, which matches no
  // expected status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Program, HelpAndUsageErrors) {
  struct Case {
    const char* args;
    int status;
    const char* expected;
  };
  // Help and an empty command line succeed with 0, while usage errors exit 2 and must name the bad
  // word. The empty --mode cases use image paths that do not exist, yet still expect 2 and "mode".
  const Case cases[] = {
      {"--help", 0, "Usage"},
      {"", 0, "Usage"},
      {"--no-such-flag", 2, "no-such-flag"},
      {"no-such-command", 2, "no-such-command"},
      {"scan --mode '' /no/such/image", 2, "mode"},
      {"recover --mode '' --to /tmp /no/such/image", 2, "mode"},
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

// The program refuses to start with a resource pack or base file that is not its own.
TEST(Program, DamagedInstallationStopsAtStartup) {
  namespace fs = std::filesystem;
  // Captureless lambdas convert to this plain function pointer, so each case is just a name and an
  // action on the copied folder.
  struct Case {
    const char* name;
    void (*damage)(const fs::path& dir);
  };
  const Case cases[] = {
      {"pack byte flipped",
       [](const fs::path& dir) {
         // Flips the lowest bit of the byte at offset 100. The read moves the position to 101, so
         // seekp back to 100 is needed before writing.
         std::fstream f(dir / "Recovery.dat", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(100);
         const char c = static_cast<char>(f.get() ^ 1);
         f.seekp(100);
         f.put(c);
       }},
      {"pack grown by one byte",
       [](const fs::path& dir) {
         // Appends one zero byte, so the pack differs only in length.
         std::ofstream(dir / "Recovery.dat", std::ios::app | std::ios::binary).put('\0');
       }},
      {"pack missing", [](const fs::path& dir) { fs::remove(dir / "Recovery.dat"); }},
      {"base file missing", [](const fs::path& dir) { fs::remove(dir / "Base.dat"); }},
  };
  for (const auto& c : cases) {
    // Each case damages its own fresh copy of the three files, never the shared runtime folder.
    salvor::test::TempDir dir;
    for (const char* file : {"salvor", "Base.dat", "Recovery.dat"})
      fs::copy_file(fs::path(SALVOR_RUNTIME_DIR) / file, dir.path() / file);
    c.damage(dir.path());
    const Result r = RunSalvor("--version", dir.path().string());
    // Every kind of damage must give exit 1 and the same setup message, even for --version.
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("Get software configuration failed. Please setup software again!"),
              std::string::npos)
        << c.name << "\n"
        << r.out;
  }
}

}  // namespace
