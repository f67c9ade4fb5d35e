// `salvor scan --view` and `--filter`, and `salvor recover --filter`, on a FAT32 volume
// written with mtools whose files carry dates from 1980 to 2043.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using salvor::test::RunCommand;
using salvor::test::TempDir;
using salvor::test::ToolAvailable;
using salvor::test::UnchangedGuard;

// Single quotes keep paths with spaces intact in the shell command lines built below.
std::string Quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs salvor with LANG=C and stderr discarded, reads all of its stdout, and keeps each line that
// parses as a JSON object; parsing with exceptions off turns plain text lines into values that are
// skipped, and a failed popen gives an empty list.
std::vector<nlohmann::json> Lines(const std::string& args) {
  const std::string cmd = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' " + args + " 2>/dev/null";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object()) lines.push_back(object);
  }
  return lines;
}

// Only lines carrying a path whose kind is file are kept, so folder lines drop out.
std::map<std::string, uint64_t> FileSizes(const std::vector<nlohmann::json>& lines) {
  std::map<std::string, uint64_t> sizes;
  for (const auto& line : lines)
    if (line.contains("path") && line["kind"] == "file")
      sizes[line["path"].get<std::string>()] = line["size"].get<uint64_t>();
  return sizes;
}

class DatedFatVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any missing tool skips the whole fixture rather than failing it.
    for (const char* tool : {"mkfs.fat", "mcopy", "truncate", "touch"})
      if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
    image_ = tmp_ / "dated.img";
    ASSERT_EQ(RunCommand("truncate -s 64M " + Quote(image_) + " && mkfs.fat -F 32 " +
                         Quote(image_) + " >/dev/null 2>&1"),
              0);
    const fs::path src = tmp_ / "src";
    fs::create_directories(src);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"photo.jpg", "2015-02-10 10:00"}, {"notes.txt", "2020-03-01 10:00"},
        {"f2040.txt", "2040-05-06 10:00"}, {"f2041.txt", "2041-01-31 10:00"},
        {"f2042.txt", "2042-12-01 10:00"}, {"f2043.txt", "2043-07-07 10:00"}};
    size_t size = 1000;
    for (const auto& [name, when] : files) {
      // The size grows before it is stored, so the files are 2000, 3000, 4000, 5000, 6000 and 7000
      // bytes in list order.
      written_[name] = size += 1000;
      std::ofstream(src / name) << std::string(size, 'x');
      ASSERT_EQ(RunCommand("touch -d '" + when + "' " + Quote(src / name)), 0);
      // mcopy -m carries over the modification time set by touch; MTOOLS_SKIP_CHECK lets mcopy
      // accept the freshly made image.
      ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -m -i " + Quote(image_) + " " +
                           Quote(src / name) + " ::/ >/dev/null 2>&1"),
                0);
    }
  }

  TempDir tmp_;
  fs::path image_;
  std::map<std::string, uint64_t> written_;
};

TEST_F(DatedFatVolume, DateViewsLeaveFilesAfter2039OutAndNoSizeChanges) {
  UnchangedGuard unchanged(image_);
  // Every scan builds the views: no file may come out with a folder's total as its size.
  const auto plain = FileSizes(Lines("scan --json " + Quote(image_)));
  ASSERT_EQ(plain, written_);
  std::map<std::string, nlohmann::json> folders;
  // Folder lines are keyed by their folder path, where "" is the view's root.
  for (const auto& line : Lines("scan --json --view modified " + Quote(image_)))
    if (line.contains("folder")) folders[line["folder"]] = line;
  ASSERT_TRUE(folders.count(""));
  // Only the 2015 and 2020 files are counted in the date view; the four files dated from 2040 on
  // are left out.
  EXPECT_EQ(folders[""]["files"], 2);
  EXPECT_EQ(folders["2015 Year/02 Month/10 Day"]["files"], 1);
  EXPECT_EQ(folders["2020 Year"]["size"], plain.at("notes.txt"));
  // No folder for any of the years 2040 to 2043 may appear.
  for (const auto& [name, line] : folders) EXPECT_EQ(name.find("204"), std::string::npos);
}

TEST_F(DatedFatVolume, FilterSelectsForListingAndRecovery) {
  UnchangedGuard unchanged(image_);
  const auto by_date = FileSizes(
      Lines("scan --json --filter modified=2040-01-01.. --filter size=3K- " + Quote(image_)));
  EXPECT_EQ(by_date.size(), 4u);
  EXPECT_TRUE(by_date.count("f2043.txt"));
  const auto by_name =
      FileSizes(Lines("scan --json --filter 'name=*.TXT;f204' --filter size=-3K " + Quote(image_)));
  EXPECT_EQ(by_name.size(), 1u);
  EXPECT_TRUE(by_name.count("f2040.txt"));
  // A size range whose low end exceeds its high end must make the scan exit with an error.
  EXPECT_NE(RunCommand("'" SALVOR_RUNTIME_DIR "/salvor' scan --filter size=5-2 " + Quote(image_) +
                       " >/dev/null 2>&1"),
            0);

  const fs::path out = tmp_ / "out";
  fs::create_directories(out);
  // Recovery with a name filter must write photo.jpg alone, anywhere below the output directory.
  ASSERT_EQ(RunCommand("'" SALVOR_RUNTIME_DIR "/salvor' recover --filter name=photo --to " +
                       Quote(out) + " " + Quote(image_) + " >/dev/null 2>&1"),
            0);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"photo.jpg"});
}

}  // namespace
