// `salvor fs-list` on corpus images, run as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

using salvor::test::TempDir;
using salvor::test::UnchangedGuard;
using salvor::test::UnpackCorpusImage;

// Runs the built salvor program through a shell with fs-list on unpacked corpus images and checks
// its JSON-lines output. RunSalvor captures stdout and the exit status. Listing turns each line
// that parses as a JSON object into a map keyed by its "path" field. The test looks up the
// expected paths there and compares their "deleted" flag. Each image is watched by UnchangedGuard
// while it is listed, the --only deleted run reuses the NTFS image that the first case unpacked,
// and a missing image must end with status 1.
struct Result {
  int status = -1;
  std::string out;
};

Result RunSalvor(const std::string& args) {
  // stderr is thrown away so only stdout's JSON lines reach the parser, and LANG=C fixes the
  // locale. The args are spliced in as they are, so callers put quotes around paths themselves.
  const std::string cmd = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' " + args + " 2>/dev/null";
  Result r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  // If popen fails, status stays at -1, which neither expected status (0 or 1) matches.
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  // A run that ends by a signal rather than a normal exit is reported as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// path -> the listed object.
std::map<std::string, nlohmann::json> Listing(const std::string& out) {
  std::map<std::string, nlohmann::json> items;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With allow_exceptions false, input that does not parse yields a discarded value, which
    // is_object rejects, so progress text and blank lines are skipped.
    auto object = nlohmann::json::parse(line, nullptr, false);
    // If two lines carry the same path, the later line replaces the earlier one.
    if (object.is_object()) items[object["path"].get<std::string>()] = object;
  }
  return items;
}

TEST(FsListProgram, ListsLiveAndDeletedItemsOfTableAndBareVolumes) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  struct Case {
    const char* image;
    std::map<std::string, bool> deleted;  // path -> deleted
  } cases[] = {
      {"generated/ntfs-deleted.img.gz",
       {{"Fragmented/Quarterly report.pdf", true},
        {"Users/Åsa/Pictures/Urlaub", true},
        {"Users/Åsa/Pictures/Urlaub/Karte.gif", true},
        {"Small/note-01.txt", false}}},
      // A partition below the device list's 50 MiB threshold is still listed.
      {"public/dfir_ntfs/ntfs_index.raw.gz", {{"test_dir/111111111111111.txt", false}}},
      {"public/dfir_ntfs/ntfs3_attrlist.raw.gz", {{"11.txt", false}}},
      // A FAT16 superfloppy made by mkfs.fat (no 63/255 geometry) and an exFAT partition.
      {"generated/fat16-deleted.img.gz",
       {{"DCIM/100CANON/!MG_0102.JPG", true}, {"DCIM/100CANON/IMG_0101.JPG", false}}},
      {"generated/exfat-deleted.img.gz",
       {{"Fragmented/Annual report.pdf", true}, {"Fragmented/camera.log", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto image = UnpackCorpusImage(c.image, dir.path());
    ASSERT_TRUE(image);
    UnchangedGuard unchanged(*image);
    const Result r = RunSalvor("fs-list --json '" + image->string() + "'");
    EXPECT_EQ(r.status, 0);
    const auto items = Listing(r.out);
    // Only the paths named in the case are checked, and any other listed items are ignored.
    for (const auto& [path, deleted] : c.deleted) {
      auto it = items.find(path);
      ASSERT_NE(it, items.end()) << path;
      EXPECT_EQ(it->second["deleted"].get<bool>(), deleted) << path;
    }
  }
  // Relies on ntfs-deleted.img, which the first case unpacked, still being in dir. Every item this
  // run lists must carry deleted true.
  const Result only = RunSalvor("fs-list --only deleted --json '" +
                                (dir.path() / "ntfs-deleted.img").string() + "'");
  for (const auto& [path, item] : Listing(only.out))
    EXPECT_TRUE(item["deleted"].get<bool>()) << path;
  // A path that was never unpacked must make the program exit with status 1.
  EXPECT_EQ(RunSalvor("fs-list '" + (dir.path() / "missing.img").string() + "'").status, 1);
}

}  // namespace
