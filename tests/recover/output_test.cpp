// The output tree: names from disks never lead out of the chosen folder, clashes are
// numbered and never replace a file, refused names are repaired, the SaveDir subfolder,
// ownership for the user behind sudo, and the target-folder checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/texts.h"
#include "platform/platform.h"
#include "recover/output_names.h"
#include "recover/output_tree.h"
#include "recover/recover_fixture.h"
#include "recover/save_folder.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using platform::StorageSpan;

std::u16string U16(const fs::path& path) {
  return platform::FromNativePath(path.string());
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::unique_ptr<platform::OutputFolder> Open(const fs::path& path) {
  int error = 0;
  auto folder = platform::OpenOutputFolder(U16(path), std::nullopt, error);
  EXPECT_TRUE(folder) << path << ": " << error;
  return folder;
}

// Writes `text` into a new file for `name`; the name actually created.
std::u16string Put(platform::OutputFolder& dir, std::u16string_view name, const std::string& text) {
  // Receives the name `CreateOutputFile` really used, which may differ from `name` after clash
  // numbering or repair; the tests compare against this rather than the requested name.
  std::u16string created;
  auto file = CreateOutputFile(dir, name, created);
  EXPECT_TRUE(file) << Utf16ToUtf8(name);
  // An empty result marks failure, which callers test with `empty()`.
  if (!file) return {};
  EXPECT_TRUE(file->Write(text.data(), text.size()));
  EXPECT_TRUE(file->Close());
  return created;
}

// Every entry below `root`, symbolic links not followed.
std::set<fs::path> Entries(const fs::path& root) {
  std::set<fs::path> out;
  // The default recursive iterator does not descend through directory symlinks, so a planted link
  // appears as an entry of its own and nothing under its target is listed through it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(fs::relative(it->path(), root));
  return out;
}

TEST(OutputTreeTest, CraftedNamesAndPlantedLinksStayInsideTheChosenFolder) {
  test::TempDir tmp;
  const fs::path chosen = tmp / "chosen";
  const fs::path outside = tmp / "outside";
  fs::create_directories(chosen);
  fs::create_directories(outside);
  // Someone with access to the target plants links where recovered names will go.
  fs::create_directory_symlink(outside, chosen / "Recovered");
  auto folder = Open(chosen);
  ASSERT_TRUE(folder);
  std::u16string root_path;
  auto root = OpenOutputRoot(U16(chosen), u"Recovered", std::nullopt, root_path);
  ASSERT_TRUE(root);
  EXPECT_EQ(root_path, U16(chosen / "Recovered (1)"));
  // Links planted inside the new root under the names about to be used: `docs`, `a.txt` and `b`
  // must each be treated as a clash, giving `docs (1)` and `a (1).txt`.
  fs::create_directory_symlink(outside, chosen / "Recovered (1)" / "docs");
  fs::create_symlink(outside / "a.txt", chosen / "Recovered (1)" / "a.txt");
  fs::create_symlink(outside / "b", chosen / "Recovered (1)" / "b");

  auto docs = MakeOutputFolder(*root, u"docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->Path(), U16(chosen / "Recovered (1)" / "docs (1)"));
  EXPECT_EQ(Put(*root, u"a.txt", "data"), u"a (1).txt");
  // Each crafted name is used as a subfolder of `docs`, as a file in that subfolder and as a file
  // in the root. `b` clashes with the planted link, and the 4000-character name must be shortened
  // before it can be created.
  const std::u16string crafted[] = {u"..",
                                    u".",
                                    u"a/b",
                                    u"../../escape",
                                    std::u16string(u"b\0c", 3),
                                    std::u16string(4000, u'x') + u".txt",
                                    u"b"};
  for (const auto& name : crafted) {
    auto sub = MakeOutputFolder(*docs, name);
    ASSERT_TRUE(sub) << Utf16ToUtf8(name).substr(0, 20);
    EXPECT_FALSE(Put(*sub, name, "x").empty());
    EXPECT_FALSE(Put(*root, name, "y").empty());
  }
  // Nothing was written through any link, so the link target stays empty.
  EXPECT_TRUE(fs::is_empty(outside));
  // `rfind(prefix, 0) == 0` is a starts-with test. Apart from `outside` itself, every entry below
  // the temporary folder must lie under `chosen`.
  for (const auto& entry : Entries(tmp.path()))
    EXPECT_TRUE(entry.string().rfind("chosen", 0) == 0 || entry == "outside") << entry;
  // The planted links are still there, untouched.
  EXPECT_TRUE(fs::is_symlink(chosen / "Recovered"));
  EXPECT_TRUE(fs::is_symlink(chosen / "Recovered (1)" / "a.txt"));
}

TEST(OutputTreeTest, ClashesAreNumberedAndNeverReplaceAFile) {
  test::TempDir tmp;
  WriteText(tmp / "a.txt", "first");
  WriteText(tmp / "a (1).txt", "second");
  WriteText(tmp / "README", "readme");
  WriteText(tmp / "docs", "a file where a folder should go");
  auto dir = Open(tmp.path());
  ASSERT_TRUE(dir);
  // Both `a.txt` and `a (1).txt` exist, so the first free number is 2.
  EXPECT_EQ(Put(*dir, u"a.txt", "third"), u"a (2).txt");
  EXPECT_EQ(Put(*dir, u"README", "new"), u"README (1)");
  auto docs = MakeOutputFolder(*dir, u"docs");
  ASSERT_TRUE(docs);
  // `docs` is a regular file, so the folder cannot reuse it and gets the numbered name.
  EXPECT_EQ(docs->Path(), U16(tmp / "docs (1)"));
  // An existing folder of that name is simply used.
  auto again = MakeOutputFolder(*dir, u"docs (1)");
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadText(tmp / "a.txt"), "first");
  EXPECT_EQ(ReadText(tmp / "a (1).txt"), "second");
  EXPECT_EQ(ReadText(tmp / "README"), "readme");
}

TEST(OutputTreeTest, AllThousandTwentyThreeNumberedNamesTakenKeepsNumbering) {
  test::TempDir tmp;
  WriteText(tmp / "a.txt", "old");
  // Fills `a.txt` and every numbered name from 1 to `kClashNumbers`. A new file must still get a
  // numbered name past that range rather than replace any of them.
  for (uint32_t n = 1; n <= kClashNumbers; ++n)
    WriteText(tmp / Utf16ToUtf8(NumberedName(u"a.txt", n)), "old");
  auto dir = Open(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(Put(*dir, u"a.txt", "new"), u"a (1024).txt");
  EXPECT_EQ(ReadText(tmp / "a.txt"), "old");
  EXPECT_EQ(ReadText(tmp / "a (1023).txt"), "old");
  EXPECT_EQ(ReadText(tmp / "a (1024).txt"), "new");
}

// A folder on a file system that refuses some characters, as vfat refuses "|".
class RefusingFolder final : public platform::OutputFolder {
 public:
  explicit RefusingFolder(std::unique_ptr<platform::OutputFolder> real) : real_(std::move(real)) {}
  const std::u16string& Path() const override { return real_->Path(); }
  uint32_t MaxNameBytes() const override { return real_->MaxNameBytes(); }
  std::unique_ptr<platform::OutputFolder> MakeFolder(std::u16string_view name,
                                                     int& error) override {
    // Refusal comes before the real call, so nothing is created on disk for a refused name.
    if (Refused(name, error)) return nullptr;
    return real_->MakeFolder(name, error);
  }
  std::unique_ptr<platform::OutputFile> CreateFile(std::u16string_view name, int& error) override {
    if (Refused(name, error)) return nullptr;
    return real_->CreateFile(name, error);
  }
  bool Exists(std::u16string_view name) override { return real_->Exists(name); }
  bool RenameFile(std::u16string_view from, std::u16string_view to, int& error) override {
    // Only the target name is checked, because a rename creates only that name.
    if (Refused(to, error)) return false;
    return real_->RenameFile(from, to, error);
  }
  bool RemoveFile(std::u16string_view name) override { return real_->RemoveFile(name); }

 private:
  // Stands in for a file system that refuses `|`, `?` and `*` by failing with `EINVAL`, the error
  // that makes the writer repair the name and try again.
  static bool Refused(std::u16string_view name, int& error) {
    if (name.find_first_of(u"|?*") == std::u16string_view::npos) return false;
    error = EINVAL;
    return true;
  }
  std::unique_ptr<platform::OutputFolder> real_;
};

// True when `name` is `before`, then exactly one ASCII digit, then `after`; for example "a7b" with
// "a" and "b". The test accepts any digit because it does not fix which one the repair picks.
bool DigitBetween(std::u16string_view name, std::u16string_view before, std::u16string_view after) {
  return name.size() == before.size() + 1 + after.size() &&
         name.substr(0, before.size()) == before && name[before.size()] >= u'0' &&
         name[before.size()] <= u'9' && name.substr(before.size() + 1) == after;
}

TEST(OutputTreeTest, RefusedNamesAreRepairedAndCreated) {
  test::TempDir tmp;
  RefusingFolder dir(Open(tmp.path()));
  // a:b is made as "a b" at once; a|b fails first and comes back with a digit for the bar.
  auto colon = MakeOutputFolder(dir, u"a:b");
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->Path(), U16(tmp / "a b"));
  auto bar = MakeOutputFolder(dir, u"a|b");
  ASSERT_TRUE(bar);
  // The folder reports only its full path, so the last component is taken from it for the check.
  const std::u16string bar_name = U16(fs::path(Utf16ToUtf8(bar->Path())).filename());
  EXPECT_TRUE(DigitBetween(bar_name, u"a", u"b")) << Utf16ToUtf8(bar_name);
  std::u16string created;
  auto file = CreateOutputFile(dir, u"what?.txt", created);
  ASSERT_TRUE(file);
  EXPECT_TRUE(DigitBetween(created, u"what", u".txt")) << Utf16ToUtf8(created);
}

TEST(OutputTreeTest, WhatIsMadeForTheUserBehindSudoBelongsToThem) {
  // Changing a file's owner needs root, so without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  test::TempDir tmp;
  ::setenv("SUDO_UID", "12345", 1);
  ::setenv("SUDO_GID", "23456", 1);
  // `InvokingUser` is read while the sudo variables are set; they are removed right afterwards so
  // no later test sees them.
  const auto owner = platform::InvokingUser();
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, 12345u);
  EXPECT_EQ(owner->gid, 23456u);
  int error = 0;
  // With an owner given, every folder and file made below this one is handed to that user and
  // group.
  auto dir = platform::OpenOutputFolder(U16(tmp.path()), owner, error);
  ASSERT_TRUE(dir);
  auto sub = MakeOutputFolder(*dir, u"sub");
  ASSERT_TRUE(sub);
  std::u16string created;
  ASSERT_TRUE(CreateOutputFile(*sub, u"f.txt", created));
  for (const fs::path& p : {tmp / "sub", tmp / "sub" / "f.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u) << p;
    EXPECT_EQ(st.st_gid, 23456u) << p;
  }
  // The chosen folder itself is the user's own choice and keeps its owner.
  struct stat st {};
  // The test runs as root, so the chosen folder, made by the test itself, keeps uid 0 and is not
  // given away.
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(OutputTreeTest, SaveDirSubfolderIsAddedOnce) {
  test::TempDir tmp;
  std::u16string path;
  auto first = OpenOutputRoot(U16(tmp.path()), u"Recovered", std::nullopt, path);
  ASSERT_TRUE(first);
  EXPECT_EQ(path, U16(tmp / "Recovered"));
  // The second root already ends in the subfolder name, with a trailing slash. It is used as
  // given, and no nested `Recovered/Recovered` is made.
  auto second = OpenOutputRoot(U16(tmp / "Recovered") + u"/", u"Recovered", std::nullopt, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(path, U16(tmp / "Recovered") + u"/");
  EXPECT_FALSE(fs::exists(tmp / "Recovered" / "Recovered"));
}

TEST(SaveFolderTest, OverlapOfTheScannedStretchAndTheFolderStorage) {
  // The folder lies on `sdb` at sectors 2048 to 3047. Scanned stretches on `part_sdb1` count from
  // that partition's start, so start 999 with count 1 is `sdb` sector 3047, its last sector, and
  // is refused. Start 3048 begins just past the folder and start 0 with count 2048 ends at 2047,
  // so neither is refused.
  const std::vector<StorageSpan> folder_on_sdb1 = {{"sdb", 2048, 1000, true}};
  const std::vector<StorageSpan> disk_sdb = {{"sdb", 0, 100000, true}};
  const std::vector<StorageSpan> part_sdb1 = {{"sdb", 2048, 1000, true}};
  const std::vector<StorageSpan> disk_sdc = {{"sdc", 0, 100000, true}};
  // A span marked false is refused even at sector 5000, far from the folder, so such a span counts
  // as overlapping anywhere on its disk.
  const std::vector<StorageSpan> mapped_on_sdb = {{"sdb", 0, 100000, false}};
  const struct {
    const std::vector<StorageSpan>& device;
    uint64_t start, count;
    bool refused;
  } cases[] = {
      {disk_sdb, 0, 100000, true},    // the whole disk the folder lies on
      {disk_sdb, 2500, 10, true},     // a region inside the folder's partition
      {disk_sdb, 3048, 5000, false},  // a region after it
      {disk_sdb, 0, 2048, false},     // the stretch before it
      {part_sdb1, 0, 1000, true},     // the mounted volume itself
      {part_sdb1, 999, 1, true},      {disk_sdc, 0, 100000, false},  // another disk
      {mapped_on_sdb, 5000, 1, true},  // a mapped device somewhere on that disk
  };
  for (const auto& c : cases)
    EXPECT_EQ(StorageOverlaps(folder_on_sdb1, c.device, c.start, c.count), c.refused)
        << c.device[0].disk << " " << c.start << "+" << c.count;
}

class SaveFolderChecks : public ::testing::Test {
 protected:
  // The default spans put the folder on `sda` and the scanned device on `sdb`, with 1 TiB free, so
  // a check passes unless a test changes one of them.
  void SetUp() override {
    test::InstallRecoverTables();
    device_.device_path = u"/dev/sdb1";
    device_.sector_count = 1000;
  }
  std::u16string Check(std::u16string_view folder, uint64_t total_bytes) const {
    return CheckSaveFolder(folder, device_, total_bytes, queries_);
  }

  test::TempDir tmp_;
  PartInfo device_;
  std::optional<std::vector<StorageSpan>> folder_spans_ =
      std::vector<StorageSpan>{{"sda", 0, 10, true}};
  std::optional<std::vector<StorageSpan>> device_spans_ =
      std::vector<StorageSpan>{{"sdb", 2048, 1000, true}};
  std::optional<uint64_t> free_ = uint64_t{1} << 40;
  // The lambdas read the members each time they are called, so a test can change `folder_spans_`,
  // `device_spans_` or `free_` between calls to `Check`.
  const StorageQueries queries_{[this](std::u16string_view) { return folder_spans_; },
                                [this](std::u16string_view) { return device_spans_; },
                                [this](std::u16string_view) { return free_; }};
};

TEST_F(SaveFolderChecks, RefusalsComeInTheirOrder) {
  const std::u16string folder = U16(tmp_.path());
  // Each refusal is checked before the next: no folder given, then a folder that does not exist,
  // then one that passes.
  EXPECT_EQ(Check(u"", 0), GetText(u"NeedSaveDir"));
  EXPECT_EQ(Check(U16(tmp_ / "missing"), 0), GetText(u"SaveDirErr"));
  EXPECT_EQ(Check(folder, 0), u"");
  // A subfolder of the scanned volume is refused like its top.
  folder_spans_ = std::vector<StorageSpan>{{"sdb", 2048, 1000, true}};
  EXPECT_EQ(Check(folder, 0), GetText(u"SaveDirInRecoverPart"));
  // Guards the comparison above, which would also hold if both texts were empty.
  EXPECT_FALSE(GetText(u"SaveDirInRecoverPart").empty());
  // Unknown storage is not refused.
  folder_spans_ = std::nullopt;
  EXPECT_EQ(Check(folder, 0), u"");
}

TEST_F(SaveFolderChecks, SelectedBytesNeedThreePercentHeadroom) {
  const std::u16string folder = U16(tmp_.path());
  // Three percent headroom on 1,000,000,000 bytes needs 30,000,000 more, so 1,030,000,000 is the
  // least free space accepted; one byte less is refused.
  EXPECT_EQ(RequiredFreeBytes(1'000'000'000), 1'030'000'000u);
  free_ = 1'029'999'999;
  EXPECT_EQ(Check(folder, 1'000'000'000), GetText(u"SavePartSmall"));
  free_ = 1'030'000'000;
  EXPECT_EQ(Check(folder, 1'000'000'000), u"");
  free_ = std::nullopt;  // unknown free space is not refused
  EXPECT_EQ(Check(folder, 1'000'000'000), u"");
}

}  // namespace
}  // namespace salvor
