// `salvor recover` end to end on a hand-made FAT32 image: crafted names that try to
// leave the chosen folder, a planted link in it, deleted files back by content, and the
// image left unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;

std::vector<uint8_t> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Replaces the first occurrence of `from` by `to` (same length) in the file.
bool Patch(const fs::path& file, const std::string& from, const std::string& to) {
  std::vector<uint8_t> bytes = ReadAll(file);
  auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  if (it == bytes.end() || from.size() != to.size()) return false;
  std::copy(to.begin(), to.end(), it);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return true;
}

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(RecoverCommandTest, CraftedNamesInAnImageStayInsideTheChosenFolder) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd"})
    if (!test::ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  test::TempDir tmp;
  const fs::path image = tmp / "crafted.img";
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(RunCommand("truncate -s 64M '" + image.string() + "' && mkfs.fat -F 32 '" +
                       image.string() + "' >/dev/null 2>&1"),
            0);
  std::ofstream(tmp / "payload.txt") << "payload";
  std::ofstream(tmp / "gone.txt") << "deleted but not forgotten";
  ASSERT_EQ(RunCommand(mtools + "mmd -i '" + image.string() + "' ::/dotsdotsdir"), 0);
  ASSERT_EQ(RunCommand(mtools + "mcopy -i '" + image.string() + "' '" +
                       (tmp / "payload.txt").string() + "' ::/dotsdotsdir/slashyname.txt"),
            0);
  ASSERT_EQ(RunCommand(mtools + "mcopy -i '" + image.string() + "' '" +
                       (tmp / "payload.txt").string() + "' '::/linkedname.txt'"),
            0);
  ASSERT_EQ(RunCommand(mtools + "mcopy -i '" + image.string() + "' '" +
                       (tmp / "gone.txt").string() + "' '::/deleted file.txt'"),
            0);
  ASSERT_EQ(RunCommand(mtools + "mdel -i '" + image.string() + "' '::/deleted file.txt'"), 0);
  // The long names become "../../../", "a/b" parts and "..": only their long-name
  // entries change, so the short-name checksums still hold.
  ASSERT_TRUE(Patch(image, Utf16Le("dotsd"),
                    Utf16Le("..") + std::string(2, '\0') + std::string(4, '\xFF')));
  ASSERT_TRUE(Patch(image, Utf16Le("otsdir"), std::string(12, '\xFF')));
  ASSERT_TRUE(Patch(image, Utf16Le("slash"), Utf16Le("../..")));
  ASSERT_TRUE(Patch(image, Utf16Le("linke"), Utf16Le("a/b/c")));

  test::UnchangedGuard unchanged(image);
  const fs::path chosen = tmp / "chosen";
  const fs::path outside = tmp / "outside";
  fs::create_directories(chosen / "Recovered");
  fs::create_directories(outside);
  // A link planted where the volume's folder will go. Its third file is the one in the
  // folder whose long name reads "..", which is listed under a safe name.
  fs::create_directory_symlink(outside, chosen / "Recovered" / "01 Local Disk   (3 files)");
  fs::create_directory(tmp / "runtime");
  fs::permissions(tmp / "runtime", fs::perms::owner_all);
  const std::string salvor = std::string(SALVOR_RUNTIME_DIR) + "/salvor";
  EXPECT_EQ(RunCommand("XDG_RUNTIME_DIR='" + (tmp / "runtime").string() + "' " + salvor +
                       " recover --mode deleted --to '" + chosen.string() + "' '" + image.string() +
                       "' >/dev/null 2>&1"),
            0);

  EXPECT_TRUE(fs::is_empty(outside));
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(tmp.path());
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const fs::path rel = fs::relative(it->path(), tmp.path());
    if (*rel.begin() == "chosen")
      files.push_back(rel);
    else
      EXPECT_TRUE(rel == "crafted.img" || rel == "payload.txt" || rel == "gone.txt" ||
                  rel.string().rfind("runtime", 0) == 0)
          << rel;
  }
  size_t payloads = 0, deleted = 0;
  for (const auto& rel : files) {
    const auto bytes = ReadAll(tmp / rel);
    const std::string text(bytes.begin(), bytes.end());
    payloads += text == "payload";
    deleted += text == "deleted but not forgotten";
  }
  // What is listed is written inside, the file below the folder named ".." too.
  EXPECT_EQ(payloads, 2u) << ::testing::PrintToString(files);
  EXPECT_TRUE(fs::exists(chosen / "Recovered" / "01 Local Disk   (3 files) (1)" / "a_b_cdname.txt"))
      << ::testing::PrintToString(files);
  EXPECT_EQ(deleted, 1u) << ::testing::PrintToString(files);
}

}  // namespace
}  // namespace salvor
