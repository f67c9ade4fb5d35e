// `salvor scan` and `salvor recover` on volumes written in the test by the file systems'
// own tools: NTFS files whose data spills into extension records, and FAT entries whose
// long names are stale or read "." and "..".
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using salvor::test::ItemByPath;
using salvor::test::JsonItems;
using salvor::test::Quote;
using salvor::test::ReadFile;
using salvor::test::RunCommand;
using salvor::test::RunSalvor;
using salvor::test::TempDir;
using salvor::test::ToolAvailable;
using salvor::test::UnchangedGuard;
using salvor::test::WriteFile;

// Recovered files by name, anywhere below `dir`.
std::map<std::string, std::string> RecoveredByName(const fs::path& dir) {
  // Builds NTFS and FAT32 volumes with their own tools (mkntfs, ntfs-3g, mkfs.fat, mtools), then
  // runs salvor scan and recover on them and compares the listed items and recovered bytes.
  // MakeSpilledNtfs mounts through the Mount guard and uses salvor fs-list itself to learn where
  // the small files sit. It then frees alternate ones, so the 2 MiB files it writes afterwards are
  // scattered over many holes. The FAT test edits raw image bytes with Patch and BreakChecksum
  // before scanning. RecoveredByName keys files by bare filename, so same-named files in different
  // folders collapse into one entry.
  std::map<std::string, std::string> files;
  // When nothing was recovered there is no output folder, and the function returns an empty map
  // instead of letting the directory iterator throw.
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  // A fixed seed makes the content repeatable between runs. The low byte of each 32-bit draw is
  // kept.
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// An ntfs-3g mount that is undone when the object goes.
class Mount {
 public:
  Mount(const fs::path& image, const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    // Success is judged only by ntfs-3g's exit code, and the destructor unmounts only when this
    // succeeded.
    ok_ = RunCommand("ntfs-3g " + Quote(image) + " " + Quote(dir) + " >/dev/null 2>&1") == 0;
  }
  ~Mount() {
    if (ok_) RunCommand("umount " + Quote(dir_));
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// 2 * 1024 * 1024 = 2,097,152 bytes, used both as the written size and as the size expected in the
// listing.
constexpr size_t kBigFile = 2 * 1024 * 1024;

// Fills a volume with one-cluster files, frees every other cluster of them (by their place
// on the disk, whatever order the driver gave them), then writes two 2 MiB files into the
// holes and deletes the second.
bool MakeSpilledNtfs(const TempDir& tmp, const fs::path& image, const std::string& live,
                     const std::string& gone) {
  // -F allows formatting a plain file, -Q does a quick format, -q keeps it quiet, and -H 255 -S 63
  // set the heads and sectors-per-track geometry.
  if (RunCommand("truncate -s 32M " + Quote(image) + " && mkntfs -q -F -Q -H 255 -S 63 " +
                 Quote(image) + " >/dev/null 2>&1") != 0)
    return false;
  // Small files named s00000.bin to s02399.bin. The "s0" prefix test below picks them out of the
  // listing.
  constexpr int kSmall = 2400;
  auto small = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%05d.bin", i);
    return std::string(name);
  };
  {
    Mount mount(image, tmp / "mnt");
    if (!mount.ok()) return false;
    // Every record first, so that the data of the files lies in one stretch.
    for (int i = 0; i < kSmall; ++i) WriteFile(tmp / "mnt" / small(i), "");
    for (int i = 0; i < kSmall; ++i)
      WriteFile(tmp / "mnt" / small(i), std::string(3000, static_cast<char>(i % 251 + 1)));
    // dd with no count writes zeros until the volume is full, so the big files written later can
    // only go into the holes freed below.
    RunCommand("dd if=/dev/zero of=" + Quote(tmp / "mnt" / "filler.bin") +
               " bs=64k >/dev/null 2>&1");
  }
  std::vector<std::pair<int64_t, std::string>> placed;
  // The first mount's scope has closed, so the volume is unmounted while fs-list reads it.
  for (const auto& item : JsonItems(RunSalvor("fs-list --json " + Quote(image)))) {
    const std::string name = item["name"];
    // Keeps only live s0-prefixed files that have at least one extent. The first value of the
    // first extent becomes the sort key for disk order.
    if (name.rfind("s0", 0) == 0 && !item["deleted"].get<bool>() && !item["extents"].empty())
      placed.emplace_back(item["extents"][0][0].get<int64_t>(), name);
  }
  // Refuses the fixture unless fs-list placed at least 2000 of the 2400 small files.
  if (placed.size() < 2000) return false;
  // Pairs sort by their first-extent value, so removing indices 0, 2, 4 and so on frees every
  // other file in disk order. For example, of files at 100, 101 and 102, the ones at 100 and 102
  // go.
  std::sort(placed.begin(), placed.end());
  Mount mount(image, tmp / "mnt");
  if (!mount.ok()) return false;
  for (size_t k = 0; k < placed.size(); k += 2) fs::remove(tmp / "mnt" / placed[k].second);
  WriteFile(tmp / "mnt" / "big_live.bin", live);
  WriteFile(tmp / "mnt" / "big_gone.bin", gone);
  ::sync();
  fs::remove(tmp / "mnt" / "big_gone.bin");
  return true;
}

TEST(MadeImagesProgram, NtfsFilesSpilledIntoExtensionRecordsAreListedAndRecovered) {
  // A missing tool skips the test instead of failing it.
  for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsinfo", "truncate", "dd"})
    if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  // ntfs-3g mounting here needs root and a /dev/fuse device.
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE mounts here";
  TempDir tmp;
  const fs::path image = tmp / "spilled.img";
  const std::string live = RandomBytes(kBigFile, 1), gone = RandomBytes(kBigFile, 2);
  ASSERT_TRUE(MakeSpilledNtfs(tmp, image, live, gone));
  // The fixture is what it claims: the live file's pieces sit in several records.
  ASSERT_EQ(RunCommand("ntfsinfo -F /big_live.bin " + Quote(image) +
                       " 2>/dev/null | grep -q 'ATTRIBUTE_LIST'"),
            0);

  UnchangedGuard unchanged(image);
  const auto items = JsonItems(RunSalvor("scan --json " + Quote(image)));
  const nlohmann::json* found = nullptr;
  for (const auto& item : items)
    if (item["name"] == "big_live.bin") found = &item;
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE((*found)["deleted"].get<bool>());
  EXPECT_EQ((*found)["size"].get<uint64_t>(), kBigFile);
  // More than 200 extents shows the 2 MiB of data landed in many of the freed one-file holes.
  EXPECT_GT((*found)["extents"].size(), 200u);
  // Deleting took the name out of its extension record; the data is still listed.
  std::vector<std::string> deleted_big;
  // The deleted big file is found by kind, state and exact size, since its name can no longer be
  // relied on. Slot and path are gathered only to print them if the count is off.
  for (const auto& item : items)
    if (item["kind"] == "file" && item["deleted"].get<bool>() &&
        item["size"].get<uint64_t>() == kBigFile)
      deleted_big.push_back(item["slot"].get<std::string>() + ": " +
                            item["path"].get<std::string>());
  EXPECT_EQ(deleted_big.size(), 1u) << testing::PrintToString(deleted_big);

  const fs::path out = tmp / "out";
  fs::create_directories(out);
  // Recovery is filtered by name patterns, but the check below compares content, so a copy counts
  // whatever name it is given and wherever it lands.
  EXPECT_EQ(RunCommand("LANG=C '" SALVOR_RUNTIME_DIR "/salvor' recover --to " + Quote(out) +
                       " --match 'big_*' --match 'File0*' " + Quote(image) + " >/dev/null 2>&1"),
            0);
  // Each copy is counted by exact byte equality, and each of the two files must appear exactly
  // once.
  size_t live_copies = 0, gone_copies = 0;
  for (const auto& [name, bytes] : RecoveredByName(out)) {
    live_copies += bytes == live;
    gone_copies += bytes == gone;
  }
  EXPECT_EQ(live_copies, 1u);
  EXPECT_EQ(gone_copies, 1u);
}

// Overwrites the first occurrence of `from` (same length as `to`).
bool Patch(const fs::path& file, const std::string& from, const std::string& to) {
  // Replaces the bytes in memory and rewrites the whole image. It returns false, leaving the file
  // unchanged, if `from` is absent or the lengths differ.
  std::string bytes = ReadFile(file);
  const size_t at = bytes.find(from);
  if (at == std::string::npos || from.size() != to.size()) return false;
  bytes.replace(at, to.size(), to);
  WriteFile(file, bytes);
  return true;
}

// Flips the checksum byte of the long-name entry that holds `first5` as its first five
// characters.
bool BreakChecksum(const fs::path& file, const std::string& utf16first5) {
  std::string bytes = ReadFile(file);
  const size_t at = bytes.find(utf16first5);
  // at - 1 is the first byte of the 32-byte long-name entry, its sequence byte, which comes before
  // the first five UTF-16 characters. Byte 13 of that entry is the checksum of the short name, so
  // the XOR breaks the link between the long name and its short entry.
  if (at == std::string::npos || at < 1) return false;
  bytes[at - 1 + 13] = static_cast<char>(bytes[at - 1 + 13] ^ 0x5A);
  WriteFile(file, bytes);
  return true;
}

std::string Utf16Le(const std::string& ascii) {
  // Works only for ASCII: each char is followed by a zero high byte, so "ab" becomes 'a', 0, 'b',
  // 0.
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(MadeImagesProgram, FatEntriesWithStaleOrDottedLongNamesStayListed) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "truncate"})
    if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir tmp;
  const fs::path image = tmp / "names.img";
  // Prefixed to each mtools command so it works on the bare image file without its disk checks.
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(RunCommand("truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 " + Quote(image) +
                       " >/dev/null 2>&1"),
            0);
  const struct {
    const char* target;  // on the volume
    const char* text;
  } files[] = {
      {"::/Stalename.txt", "stale long name"},
      {"::/DotsDotsDir/inner.txt", "below two dots"},
      {"::/Single.dotted", "one dot"},
      {"::/Kept long name.txt", "untouched"},
  };
  // The directory is made first so that mcopy can place inner.txt inside it.
  ASSERT_EQ(RunCommand(mtools + "mmd -i " + Quote(image) + " ::/DotsDotsDir"), 0);
  for (const auto& f : files) {
    WriteFile(tmp / "src", f.text);
    ASSERT_EQ(RunCommand(mtools + "mcopy -i " + Quote(image) + " " + Quote(tmp / "src") + " '" +
                         f.target + "'"),
              0);
  }
  // One-entry long names: the characters after a NUL are not read.
  const std::string dots = Utf16Le("..") + std::string(2, '\0') + std::string(4, '\xFF');
  const std::string dot = Utf16Le(".") + std::string(2, '\0') + std::string(6, '\xFF');
  // Stalename.txt's long name stays on disk but no longer matches its short entry by checksum.
  ASSERT_TRUE(BreakChecksum(image, Utf16Le("Stale")));
  ASSERT_TRUE(Patch(image, Utf16Le("DotsD"), dots));
  ASSERT_TRUE(Patch(image, Utf16Le("Singl"), dot));

  UnchangedGuard unchanged(image);
  const auto items = JsonItems(RunSalvor("scan --json " + Quote(image)));
  const struct {
    const char* path;
    const char* kind;
  } expected[] = {
      {"STALEN~1.TXT", "file"},       {"__", "dir"}, {"__/inner.txt", "file"}, {"_", "file"},
      {"Kept long name.txt", "file"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const nlohmann::json* item = ItemByPath(items, e.path);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((*item)["kind"], e.kind);
    EXPECT_FALSE((*item)["deleted"].get<bool>());
  }
  // No item may be listed under the raw ".." name.
  EXPECT_EQ(ItemByPath(items, ".."), nullptr);

  const fs::path out = tmp / "out";
  fs::create_directories(out);
  // No --match is given, so everything the scan finds is recovered.
  EXPECT_EQ(RunCommand("LANG=C '" SALVOR_RUNTIME_DIR "/salvor' recover --to " + Quote(out) + " " +
                       Quote(image) + " >/dev/null 2>&1"),
            0);
  const auto recovered = RecoveredByName(out);
  // Names are bare filenames, so inner.txt is found whichever folder it was recovered under.
  const std::map<std::string, std::string> want = {{"STALEN~1.TXT", "stale long name"},
                                                   {"inner.txt", "below two dots"},
                                                   {"_", "one dot"},
                                                   {"Kept long name.txt", "untouched"}};
  for (const auto& [name, text] : want) {
    auto it = recovered.find(name);
    ASSERT_NE(it, recovered.end()) << name;
    EXPECT_EQ(it->second, text) << name;
  }
}

}  // namespace
