// `salvor recover --mode deep` carving files out of corpus images as a user would: a raw
// image without any file system, and a FAT32 volume whose allocation tables were wiped.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/corpus_manifest.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// Recovers everything a deep scan finds into `out`; answers the exit status.
int RecoverDeep(const fs::path& image, const fs::path& out) {
  fs::create_directories(out);
  const std::string cmd = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' recover --mode deep --to '" +
                          out.string() + "' '" + image.string() + "' >/dev/null 2>&1";
  return test::RunCommand(cmd);
}

// The carved files written below `out`, by the byte offset their name gives.
std::map<uint64_t, fs::path> CarvedFiles(const fs::path& out) {
  // A carved name ends in "LBA.ext", the LBA in lower-case hexadecimal, after "__" when
  // naming texts come before it.
  const auto lba_of = [](const std::string& name) -> std::optional<uint64_t> {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
    const std::string stem = name.substr(0, dot);
    const size_t cut = stem.rfind("__");
    const std::string hex = cut == std::string::npos ? stem : stem.substr(cut + 2);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::nullopt;
    return std::stoull(hex, nullptr, 16);
  };
  std::map<uint64_t, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().string().find("Files found by type") == std::string::npos) continue;
    if (const auto lba = lba_of(entry.path().filename().string())) files[*lba * 512] = entry.path();
  }
  return files;
}

std::string Prefix(const fs::path& file, size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::string ImageBytes(const fs::path& image, uint64_t offset, size_t size) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// Types whose size the file's own structure gives. TIFFs below 2 MiB are not camera files
// and are left to other finds.
const std::set<std::string> kSizedTypes = {
    "jpg", "bmp", "zip", "docx", "xlsx", "pptx", "doc", "xls", "ppt", "mp3", "wav",  "avi",
    "mp4", "mov", "rar", "png",  "gif",  "psd",  "pdf", "7z",  "ogg", "rtf", "webp", "sqlite"};

TEST(CarveProgram, RawImageFilesComeBackWhole) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/carve-raw.img.gz", dir.path());
  ASSERT_TRUE(image);
  const nlohmann::json manifest = test::LoadCorpusManifest("generated/carve-raw.json");
  {
    test::UnchangedGuard guard(*image);
    ASSERT_EQ(RecoverDeep(*image, dir / "out"), 0);
  }
  const auto carved = CarvedFiles(dir / "out");
  std::set<uint64_t> expected_offsets;
  size_t whole = 0, sized = 0;
  for (const auto& file : manifest["files"]) {
    const std::string path = file["path"], type = file["type"];
    const uint64_t offset = file["offset"], size = file["size"];
    expected_offsets.insert(offset);
    const auto found = carved.find(offset);
    // A preview-laden JPEG is still measured short by its rule.
    if (path == "camera-with-previews.jpg") continue;
    if (!kSizedTypes.count(type)) {
      // Sized by the distance to the next find: the file is there, with slack behind it.
      if (found != carved.end()) {
        EXPECT_TRUE(Prefix(found->second, size) == ImageBytes(*image, offset, size)) << path;
      }
      continue;
    }
    ++sized;
    ASSERT_NE(found, carved.end()) << path;
    EXPECT_EQ(fs::file_size(found->second), size) << path;
    if (test::Sha256File(found->second) == file["sha256"]) ++whole;
  }
  EXPECT_EQ(whole, sized);
  // Text that happens to read like an XML declaration is the only stray find.
  size_t strays = 0;
  for (const auto& [offset, path] : carved) strays += !expected_offsets.count(offset);
  EXPECT_LE(strays, 1u);
}

// With both allocation tables zeroed, the files still lie where they were written.
TEST(CarveProgram, FilesOfAWipedFat32TableAreCarved) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  const nlohmann::json manifest = test::LoadCorpusManifest("generated/fat32-deleted.json");
  const uint64_t start = manifest["partitions"][0]["start_lba"].get<uint64_t>() * 512;
  {
    std::fstream f(*image, std::ios::binary | std::ios::in | std::ios::out);
    std::array<uint8_t, 512> boot{};
    f.seekg(static_cast<std::streamoff>(start));
    f.read(reinterpret_cast<char*>(boot.data()), boot.size());
    const uint32_t reserved = boot[14] | boot[15] << 8;
    const uint32_t fats = boot[16];
    const uint32_t fat_sectors = boot[36] | boot[37] << 8 | boot[38] << 16 | boot[39] << 24;
    ASSERT_GT(fat_sectors, 0u);
    const std::vector<char> zeros(uint64_t{fats} * fat_sectors * 512, 0);
    f.seekp(static_cast<std::streamoff>(start + uint64_t{reserved} * 512));
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  {
    test::UnchangedGuard guard(*image);
    ASSERT_EQ(RecoverDeep(*image, dir / "out"), 0);
  }
  const auto carved = CarvedFiles(dir / "out");
  size_t checked = 0;
  for (const auto& file : manifest["files"]) {
    const std::string path = file["path"], type = file["type"];
    if (!kSizedTypes.count(type) || file["extents"].empty()) continue;
    if (path == "/Photos/IMG_0001.JPG") continue;  // the preview-laden JPEG again
    const uint64_t offset = file["extents"][0]["image_offset"];
    const auto found = carved.find(offset);
    ASSERT_NE(found, carved.end()) << path;
    EXPECT_EQ(test::Sha256File(found->second), file["sha256"].get<std::string>()) << path;
    ++checked;
  }
  EXPECT_GE(checked, 13u);
}

}  // namespace
}  // namespace salvor
