// FAT volumes of the shared corpus: every file of the manifests and listings is found
// with its path, size and state, and the extents of live files and of deleted files that
// were stored in one piece read back with the manifest's hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/packed_time.h"
#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::CorpusDir;
using test::Sha256Bytes;
using test::TempDir;
using test::UnchangedGuard;
using test::UnpackCorpusImage;

// Splits a path after its leading slash: "/a/b" gives {"a", "b"}, "/" gives {""}, and a trailing
// slash adds an empty last component.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// ASCII-only upper case; bytes outside a to z, including UTF-8 sequences, pass unchanged.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return s;
}

// One parsed FAT volume of an unpacked image, with its nodes by path.
class FatVolume {
 public:
  // Reads the boot sector at start, notes whether it is usable, and treats the volume as running
  // from start to the image's end in 512-byte sectors. The walk happens only when a parse
  // succeeded.
  FatVolume(const std::filesystem::path& image, uint64_t start) {
    RegisterFatFileSystem();
    const std::u16string path = Utf8ToUtf16(image.string());
    EXPECT_TRUE(OpenDevice(handle_, path));
    std::array<uint8_t, 512> boot{};
    EXPECT_TRUE(ReadSectors(handle_, start, 1, boot.data()));
    usable_ = IsUsableFatBootSector(boot);
    part_.device_path = path;
    part_.sector_count = handle_.byte_length / 512 - start;
    FillFatPartInfo(handle_, part_, boot, start, part_.sector_count);
    FsParseOptions options;
    options.show_status = false;
    parsed_ =
        ParsePartFileSystem(part_, handle_, options) || ParseFatVolume(handle_, part_, options);
    if (parsed_) Walk(NodeTable::kRoot, "");
  }
  ~FatVolume() { Close(handle_); }

  bool usable() const { return usable_; }
  bool parsed() const { return parsed_; }
  PartInfo& part() { return part_; }
  const std::map<std::string, uint32_t>& paths() const { return paths_; }
  const FileNode* Find(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : LookupNode(part_, it->second);
  }
  // A deleted entry without long name lost its first character: each such component
  // matches as "!" + the rest, compared in upper case as the short entry stores it.
  std::optional<uint32_t> FindShort(const std::string& path) {
    const std::vector<std::string> want = Split(path);
    // Scans paths in the map's sorted order and returns the first one whose component count and
    // every component match.
    for (const auto& [p, n] : paths_) {
      const std::vector<std::string> have = Split(p);
      if (have.size() != want.size()) continue;
      bool same = true;
      for (size_t i = 0; same && i < have.size(); ++i) {
        // For example, a listed "!EGACY" matches a wanted "legacy", since "EGACY" equals the
        // upper-cased "egacy".
        same = have[i] == want[i] || (!have[i].empty() && have[i][0] == '!' && !want[i].empty() &&
                                      Upper(have[i].substr(1)) == Upper(want[i].substr(1)));
      }
      if (same) return n;
    }
    return std::nullopt;
  }

  // The bytes the extents of GetNodeRuns hold, cut to the size.
  std::string ExtentHash(uint32_t number) {
    RunList runs;
    // Returns a sentinel string rather than a hash, so a failed lookup shows up as a readable
    // mismatch against the manifest's hash.
    if (!GetNodeRuns(part_, number, runs)) return "no extents";
    const FileNode* node = LookupNode(part_, number);
    std::vector<uint8_t> data;
    for (const Run& r : runs) {
      // Each run contributes sectors * 512 bytes, read in run order.
      std::vector<uint8_t> piece(r.sectors * 512);
      if (!piece.empty()) ReadSectorsOrZero(handle_, r.start_lba, r.sectors, piece.data());
      data.insert(data.end(), piece.begin(), piece.end());
    }
    // Runs that cover fewer bytes than the file's size give "short" instead of a hash.
    if (data.size() < node->size) return "short";
    // Only the first size bytes are hashed. A 4000-byte file read as 4096 bytes, for example, has
    // its last 96 bytes dropped.
    return Sha256Bytes(data.data(), node->size);
  }

 private:
  void Walk(uint32_t number, const std::string& path) {
    const FileNode* node = LookupNode(part_, number);
    // Bounds the recursion by path length rather than depth; a child equal to its parent is
    // skipped as in the exFAT walk.
    if (!node || path.size() > 8192) return;
    for (uint32_t child : node->children) {
      const FileNode* c = LookupNode(part_, child);
      if (!c || child == number) continue;
      const std::string p = path + "/" + Utf16ToUtf8(*c->name);
      paths_[p] = child;
      if (c->IsDir()) Walk(child, p);
    }
  }

  DiskHandle handle_;
  PartInfo part_;
  bool usable_ = false;
  bool parsed_ = false;
  std::map<std::string, uint32_t> paths_;
};

nlohmann::json Manifest(const std::string& relative) {
  // Opens the manifest under the corpus directory; a missing or malformed file makes the JSON
  // parse throw.
  std::ifstream in(*CorpusDir() / relative);
  return nlohmann::json::parse(in);
}

struct ListingCase {
  const char* image;
  const char* manifest;
  const char* label;
};

class FatGeneratedCorpus : public ::testing::TestWithParam<ListingCase> {};

TEST_P(FatGeneratedCorpus, ListsLiveAndDeletedFilesWithTheirData) {
  SALVOR_REQUIRE_CORPUS();
  const ListingCase& c = GetParam();
  TempDir dir;
  auto image = UnpackCorpusImage(c.image, dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = Manifest(c.manifest);
  // The volume starts at the first partition's start LBA from the manifest.
  FatVolume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.usable());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, Utf8ToUtf16(c.label));
  int listed = 0;
  int total = 0;
  for (const auto& file : manifest["files"]) {
    ++total;
    const std::string path = file["path"];
    SCOPED_TRACE(path);
    const bool deleted = file["state"] == "deleted";
    // Files whose notes mention the first character are allowed to match only in their short,
    // damaged form.
    const bool short_only = file.value("notes", "").find("first character") != std::string::npos;
    std::optional<uint32_t> number;
    // The exact path is tried first; the short-name match is a fallback only for deleted or noted
    // files.
    if (volume.Find(path)) {
      number = volume.paths().at(path);
    } else if (short_only || deleted) {
      number = volume.FindShort(path);
    }
    if (!number) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    const FileNode& node = *LookupNode(volume.part(), *number);
    EXPECT_EQ(node.IsDeleted(), deleted);
    EXPECT_TRUE(node.IsFile());
    EXPECT_EQ(node.size, file["size"].get<uint64_t>());
    bool data_ok = true;
    // Data is hashed only for files stored in one piece whose data the manifest marks as intact.
    if (!file["fragmented"].get<bool>() && file["data_intact"].get<bool>()) {
      const std::string hash = volume.ExtentHash(*number);
      EXPECT_EQ(hash, file["sha256"].get<std::string>());
      data_ok = hash == file["sha256"].get<std::string>();
    }
    // A file counts as listed only when state, size and, where checked, hash all agree, so the
    // printed count shows full passes.
    if (node.IsDeleted() == deleted && node.size == file["size"].get<uint64_t>() && data_ok)
      ++listed;
  }
  for (const auto& d : manifest["directories"]) {
    const FileNode* node = volume.Find(d["path"]);
    if (!node && d["state"] == "deleted") {
      // a deleted folder without long name, such as "legacy", is listed as "!egacy"
      if (auto n = volume.FindShort(d["path"])) node = LookupNode(volume.part(), *n);
    }
    // Every manifest directory must be found, by exact path or in its short deleted form.
    ASSERT_NE(node, nullptr) << d["path"];
    EXPECT_TRUE(node->IsDir());
    EXPECT_EQ(node->IsDeleted(), d["state"] == "deleted") << d["path"];
  }
  std::printf("%s: %d of %d files listed correctly\n", c.manifest, listed, total);
  EXPECT_EQ(listed, total);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FatGeneratedCorpus,
    ::testing::Values(ListingCase{"generated/fat32-deleted.img.gz", "generated/fat32-deleted.json",
                                  "SALVOR_F32"},
                      ListingCase{"generated/fat16-deleted.img.gz", "generated/fat16-deleted.json",
                                  "SALVOR_F16"}));

// "path<space or tab>YYYY-MM-DD+HH:MM:SS.0000000000", times three hours ahead of the
// stored ones.
struct ListingLine {
  // The listing's path, as the volume's walk should spell it.
  std::string path;
  // The text after the last space or tab, compared as a string with ListingTime's output.
  std::string time;
};
std::vector<ListingLine> ReadListing(const std::string& relative) {
  std::ifstream in(*CorpusDir() / relative);
  std::vector<ListingLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    // A trailing carriage return is dropped, so listings with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splitting at the last blank keeps blanks inside the path; lines with no blank are skipped.
    const size_t cut = line.find_last_of(" \t");
    if (cut == std::string::npos) continue;
    lines.push_back({line.substr(0, cut), line.substr(cut + 1)});
  }
  return lines;
}

std::string ListingTime(uint32_t packed) {
  TimeFields t = UnpackTime(packed);
  // The listing shows local time three hours ahead of the stored time.
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  // The hour may pass 23; timegm then normalizes it, so hour 22 becomes hour 1 of the next day
  // after gmtime_r.
  tm.tm_hour = t.hour + 3;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  const time_t when = timegm(&tm);
  std::tm out{};
  gmtime_r(&when, &out);
  char text[96];
  // The fraction is written as ten zeros to match the listing's format.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d+%02d:%02d:%02d.0000000000", out.tm_year + 1900,
                out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
  return text;
}

struct PublicCase {
  const char* image;
  const char* listing;
  const char* member;  // inside a tar archive, or null for a gzip image
};

class FatPublicCorpus : public ::testing::TestWithParam<PublicCase> {};

TEST_P(FatPublicCorpus, ListsEveryLiveEntryOfTheListing) {
  SALVOR_REQUIRE_CORPUS();
  const PublicCase& c = GetParam();
  TempDir dir;
  std::filesystem::path image;
  if (c.member) {
    const std::string archive = (*CorpusDir() / c.image).string();
    // The tar archive is unpacked by a shell command into the temporary directory, and the named
    // member is then used as the image.
    ASSERT_EQ(test::RunCommand("tar -xzf '" + archive + "' -C '" + dir.path().string() + "'"), 0);
    image = dir / c.member;
  } else {
    auto unpacked = UnpackCorpusImage(c.image, dir.path());
    ASSERT_TRUE(unpacked);
    image = *unpacked;
  }
  // Guards that the image file is not altered by opening or parsing it.
  UnchangedGuard unchanged(image);
  // These public images hold the volume from sector 0.
  FatVolume volume(image, 0);
  ASSERT_TRUE(volume.parsed());
  const std::vector<ListingLine> lines = ReadListing(c.listing);
  ASSERT_FALSE(lines.empty());
  int listed = 0;
  for (const ListingLine& line : lines) {
    const FileNode* node = volume.Find(line.path);
    if (!node) {
      ADD_FAILURE() << line.path << " not listed";
      continue;
    }
    EXPECT_FALSE(node->IsDeleted()) << line.path;
    EXPECT_EQ(ListingTime(node->modified), line.time) << line.path;
    if (!node->IsDeleted() && ListingTime(node->modified) == line.time) ++listed;
  }
  uint32_t live = 0;
  for (const auto& [path, number] : volume.paths())
    if (!LookupNode(volume.part(), number)->IsDeleted()) ++live;
  // The count of live nodes must equal the listing's line count, so live entries missing from the
  // listing also fail.
  EXPECT_EQ(live, lines.size());
  std::printf("%s: %d of %zu entries listed correctly\n", c.listing, listed, lines.size());
  EXPECT_EQ(listed, static_cast<int>(lines.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, FatPublicCorpus,
    ::testing::Values(PublicCase{"public/dfir_ntfs/fat16.raw.gz",
                                 "public/dfir_ntfs/fat16_full_test.txt", nullptr},
                      PublicCase{"public/dfir_ntfs/fat32_full_test.tgz",
                                 "public/dfir_ntfs/fat32_full_test.txt", "fat32_full_test.raw"}));

// FAT12 is not a supported file system: its boot sector is refused, and a record forced
// to FAT16 over it is refused too rather than read with 16-bit entries.
TEST(FatCorpus, Fat12VolumeIsRefusedCleanly) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/fat12.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  std::array<uint8_t, 512> boot{};
  ASSERT_TRUE(ReadSectors(handle, 0, 1, boot.data()));
  // The FAT12 boot sector maps to no supported type and is not usable.
  EXPECT_EQ(FatBootSectorType(boot), FsType::None);
  EXPECT_FALSE(IsUsableFatBootSector(boot));
  PartInfo part;
  part.device_path = Utf8ToUtf16(image->string());
  part.sector_count = 8192;
  std::copy(boot.begin(), boot.end(), part.boot_sector.begin());
  // Forces the record to FAT16 over the FAT12 boot sector; the parse is still expected to refuse
  // it.
  part.fs_type = FsType::Fat16;
  FsParseOptions options;
  EXPECT_FALSE(ParseFatVolume(handle, part, options));
  Close(handle);
}

// The public FAT16 volume is below 32 MiB: its size is in the 16-bit count.
TEST(FatCorpus, SmallFat16TakesItsSizeFromThe16BitCount) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/fat16.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  FatVolume volume(*image, 0);
  // 24576 sectors of 512 bytes are 12 MiB.
  EXPECT_EQ(volume.part().sector_count, 24576u);
  EXPECT_EQ(volume.part().fs_type, FsType::Fat16);
  const FileNode* node = volume.Find("/265/find_me.txt");
  ASSERT_NE(node, nullptr);
  // 8192 bytes of 0xFE followed by "the end" make 8199 bytes, so the extents must cover more than
  // 8 KiB to match.
  std::string expected(8192, '\xFE');
  expected += "the end";
  EXPECT_EQ(volume.ExtentHash(volume.paths().at("/265/find_me.txt")),
            Sha256Bytes(expected.data(), expected.size()));
}

}  // namespace
}  // namespace salvor
