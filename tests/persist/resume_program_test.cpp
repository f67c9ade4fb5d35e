// `salvor scan --save` stopped by Ctrl-C (SIGINT), continued with `salvor scan --resume`,
// lists exactly what an uninterrupted scan of the same corpus image lists; `salvor saves`
// lists and deletes the save.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with its data folder in `data`; sends SIGINT after `interrupt_ms` when
// that is not negative.
ProgramRun Salvor(const std::vector<std::string>& args, const fs::path& data,
                  const fs::path& scratch, int interrupt_ms = -1) {
  const fs::path out = scratch / "out.txt";
  const fs::path err = scratch / "err.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(in, 0);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("LANG", "C", 1);
    std::vector<std::string> all{SALVOR_RUNTIME_DIR "/salvor"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ProgramRun r;
  if (child < 0) return r;
  if (interrupt_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interrupt_ms));
    ::kill(child, SIGINT);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

// The partitions and items of a JSON listing, each line as it was printed.
std::multiset<std::string> Listing(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object()) lines.insert(object.dump());
  }
  return lines;
}

std::vector<nlohmann::json> Saves(const fs::path& data, const fs::path& scratch) {
  const ProgramRun run = Salvor({"saves", "--json"}, data, scratch);
  std::vector<nlohmann::json> saves;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object()) saves.push_back(object);
  }
  return saves;
}

TEST(ResumeProgram, InterruptedAndResumedScanListsWhatAnUninterruptedOneDoes) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir tmp;
  const auto image = test::UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", tmp.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  const fs::path data = tmp / "data";
  fs::create_directories(data);

  const ProgramRun whole =
      Salvor({"scan", "--json", "--no-save", image->string()}, data, tmp.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto expected = Listing(whole.out);
  ASSERT_GT(expected.size(), 20u);
  EXPECT_TRUE(Saves(data, tmp.path()).empty());

  // Stop the scan part way; the sooner the signal, the less is done. A run that ends
  // before the signal saves a finished scan, which is removed and tried again sooner.
  nlohmann::json partial;
  for (int delay : {2500, 1200, 600, 300, 100}) {
    const ProgramRun stopped =
        Salvor({"scan", "--json", "--save", image->string()}, data, tmp.path(), delay);
    const auto saves = Saves(data, tmp.path());
    ASSERT_EQ(saves.size(), 1u) << stopped.err;
    if (stopped.status != 0 && saves[0]["scanned"] != "100%") {
      partial = saves[0];
      break;
    }
    ASSERT_EQ(Salvor({"saves", "--delete", "1"}, data, tmp.path()).status, 0);
  }
  ASSERT_TRUE(partial.is_object()) << "the scan always ended before it could be stopped";
  EXPECT_EQ(partial["mode"], "deep");
  EXPECT_EQ(partial["target"], fs::canonical(*image).string());

  const ProgramRun resumed =
      Salvor({"scan", "--json", "--no-save", "--resume", "1"}, data, tmp.path());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const auto got = Listing(resumed.out);
  std::vector<std::string> missing, extra;
  for (const auto& line : expected)
    if (!got.count(line)) missing.push_back(line);
  for (const auto& line : got)
    if (!expected.count(line)) extra.push_back(line);
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first: " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first: " << extra.front();
  EXPECT_EQ(got.size(), expected.size());

  // A damaged save is refused with a message and the scan starts afresh.
  const fs::path file = partial["data"].get<std::string>();
  fs::resize_file(file, fs::file_size(file) / 2);
  const ProgramRun damaged =
      Salvor({"scan", "--json", "--no-save", "--resume", "1"}, data, tmp.path());
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_NE(damaged.err.find("damaged scan save"), std::string::npos) << damaged.err;
  EXPECT_EQ(Listing(damaged.out), expected);

  EXPECT_EQ(Salvor({"saves", "--delete", "1"}, data, tmp.path()).status, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Saves(data, tmp.path()).empty());
  EXPECT_NE(Salvor({"scan", "--resume", "1"}, data, tmp.path()).status, 0);
}

}  // namespace
}  // namespace salvor
