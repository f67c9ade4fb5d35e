// exFAT volumes of the shared corpus: listings match the manifests (path, size, live or
// deleted), and the extents of live and unfragmented deleted files read back with the
// manifest's hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_boot.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/corpus_manifest.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::CheckManifestDirectories;
using test::ListNodePaths;
using test::LoadCorpusManifest;
using test::ReadCorpusText;
using test::ReadNodeExtents;
using test::Sha256Bytes;
using test::SplitFields;
using test::TempDir;
using test::UnchangedGuard;
using test::UnpackCorpusImage;

// Hashes the buffer with OpenSSL's one-shot digest and writes each digest byte as two lowercase
// hex digits. For MD5 the length comes back as 16, so the result is 32 characters. `piece` holds
// two digits plus the terminating NUL.
std::string Md5Bytes(const void* data, size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr);
  std::string hex;
  char piece[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof piece, "%02x", digest[i]);
    hex += piece;
  }
  return hex;
}

// One parsed exFAT volume of an unpacked image, with its nodes by path.
class Volume {
 public:
  // Uses EXPECT rather than ASSERT, so construction goes on after a failed open or boot check. A
  // failed parse leaves `parsed_` false and `paths_` empty.
  Volume(const std::filesystem::path& image, uint64_t start) {
    RegisterExfatParser();
    const std::u16string path = Utf8ToUtf16(image.string());
    EXPECT_TRUE(OpenDevice(handle_, path));
    part_.device_path = path;
    // Only whole 512-byte sectors are counted; a trailing partial sector of the image is dropped.
    part_.sector_count = handle_.byte_length / 512;
    std::array<uint8_t, 512> boot{};
    EXPECT_TRUE(ReadSectors(handle_, start, 1, boot.data()));
    // At start 0 the genuineness check is waived, so a volume at the image's first sector is
    // parsed whatever the boot-sector test says.
    EXPECT_TRUE(IsGenuineExfatBootSector(handle_, boot, start) || start == 0);
    // The volume is taken to run from `start` to the image's end. For example, start 2048 on a
    // 100000-sector image gives 97952 sectors.
    FillExfatPartInfo(handle_, part_, boot, start, part_.sector_count - start);
    FsParseOptions options;
    options.show_status = false;
    parsed_ = ParseExfatVolume(handle_, part_, options);
    // Paths are listed only after a successful parse; otherwise every later Find and Data finds
    // nothing.
    if (parsed_) paths_ = ListNodePaths(part_, std::numeric_limits<size_t>::max(), 64);
  }
  ~Volume() { Close(handle_); }

  bool parsed() const { return parsed_; }
  PartInfo& part() { return part_; }
  // Goes from path to node number through `paths_`, then to the node; an unlisted path gives
  // nullptr.
  const FileNode* Find(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : LookupNode(part_, it->second);
  }
  const std::map<std::string, uint32_t>& paths() const { return paths_; }

  // The bytes the node's extents (GetNodeRuns) hold, cut to its size; empty on failure.
  std::optional<std::vector<uint8_t>> Data(const std::string& path) {
    // Only listed paths are read; any other path gives nullopt, as a failed extent read does.
    auto it = paths_.find(path);
    if (it == paths_.end()) return std::nullopt;
    return ReadNodeExtents(handle_, part_, it->second);
  }
  // The string "unread" never equals a hex digest, so a failed read fails any comparison against a
  // manifest hash.
  std::string Sha256(const std::string& path) {
    auto data = Data(path);
    return data ? Sha256Bytes(data->data(), data->size()) : "unread";
  }
  std::string Md5(const std::string& path) {
    auto data = Data(path);
    return data ? Md5Bytes(data->data(), data->size()) : "unread";
  }

 private:
  // Opened in the constructor and closed in the destructor; each Data call reads through it.
  DiskHandle handle_;
  PartInfo part_;
  bool parsed_ = false;
  // Path to node number, filled once by the constructor and left unchanged afterwards.
  std::map<std::string, uint32_t> paths_;
};

// windows-1251 as the listing uses it: ASCII and the Cyrillic letters А..я.
std::string Cp1251ToUtf8(const std::string& text) {
  // Bytes 0xC0..0xFF map onto the contiguous range U+0410..U+044F: 0xC0 gives U+0410 and 0xFF
  // gives U+044F. 0xA8 and 0xB8 are the two letters outside that block. Every other byte becomes
  // the code point of the same value, so ASCII passes unchanged.
  std::u16string wide;
  for (unsigned char c : text) {
    if (c >= 0xC0)
      wide.push_back(static_cast<char16_t>(0x0410 + (c - 0xC0)));
    else if (c == 0xA8)
      wide.push_back(u'\u0401');
    else if (c == 0xB8)
      wide.push_back(u'\u0451');
    else
      wide.push_back(c);
  }
  // The UTF-16 text is re-encoded so it can be compared with the UTF-8 paths that Volume lists.
  return Utf16ToUtf8(wide);
}

TEST(ExfatCorpus, DeletedVolumeListsFilesWithTheirData) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/exfat-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("generated/exfat-deleted.json");
  // The volume starts at the first partition's start LBA given in the manifest.
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"SalvorExFAT");

  int listed = 0, total = 0;
  for (const auto& file : manifest["files"]) {
    ++total;
    const std::string path = file["path"];
    SCOPED_TRACE(path);
    const FileNode* node = volume.Find(path);
    if (!node) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    // Any state other than "deleted" is treated as live.
    const bool deleted = file["state"] == "deleted";
    const uint64_t size = file["size"];
    EXPECT_TRUE(node->IsFile());
    EXPECT_EQ(node->IsDeleted(), deleted);
    EXPECT_EQ(node->size, size);
    // The deleted fragmented file lost its chain; it reads back through the clusters
    // that are still free.
    const std::string sha = file["sha256"];
    // The data is hashed here and again in the tally below; the first read gives the failure
    // message and the second gives the count.
    EXPECT_EQ(volume.Sha256(path), sha);
    // A file counts as listed correctly only if its kind, deleted flag, size and content hash all
    // match.
    const bool right = node->IsFile() && node->IsDeleted() == deleted && node->size == size &&
                       volume.Sha256(path) == sha;
    // The bool adds 0 or 1 to the tally.
    listed += right;
  }
  // Directories in the manifest are checked through the same path lookup that the file loop uses.
  ASSERT_NO_FATAL_FAILURE(CheckManifestDirectories(
      manifest, [&](const std::string& path) { return volume.Find(path); }));
  std::printf("exfat-deleted: %d of %d files listed correctly\n", listed, total);
  // The printed tally shows how close a run came; this expectation is what fails it.
  EXPECT_EQ(listed, total);
}

TEST(ExfatCorpus, WindowsVolumeMatchesItsListing) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/exfat_win.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  Volume volume(*image, 0);
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"test123");

  int listed = 0, total = 0;
  for (const std::string& raw :
       SplitFields(ReadCorpusText("public/dfir_ntfs/exfat_win_stat.txt"), '\n')) {
    std::string line = raw;
    // The listing may have CRLF line ends; the CR is stripped so the last field parses cleanly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> fields = SplitFields(line, '\t');
    // Blank or short lines (fewer than five tab fields) are skipped and not counted in `total`.
    if (fields.size() < 5) continue;
    ++total;
    const std::string path = Cp1251ToUtf8(fields[0]);
    // The size is read from the fifth field. A non-numeric value makes std::stoull throw, which
    // gtest reports as a test failure.
    const uint64_t size = std::stoull(fields[4]);
    const FileNode* node = volume.Find(path);
    if (!node) {
      ADD_FAILURE() << path << " not listed";
      continue;
    }
    // The listing's size field is checked against 0 for directories, and against the node's size
    // for files. Every entry must be live.
    const bool right = !node->IsDeleted() && (node->IsDir() ? size == 0 : node->size == size);
    EXPECT_TRUE(right) << path;
    listed += right;
  }
  std::printf("exfat_win: %d of %d live entries listed correctly\n", listed, total);
  EXPECT_EQ(listed, total);

  // These four names must still be listed, as deleted files; the last is a UTF-8 encoded name.
  for (const char* path : {"/1.bin", "/333.bin", "/555.bin",
                           "/\xD0\xA2\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD1\x8B\xD0"
                           "\xB9 \xD0\xB4\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82"
                           ".txt"}) {
    const FileNode* node = volume.Find(path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_TRUE(node->IsFile() && node->IsDeleted()) << path;
  }
  // The ASSERT guards the dereference on the next line.
  ASSERT_NE(volume.Find("/0"), nullptr);
  EXPECT_EQ(volume.Find("/0")->Kind(), NodeKind::DeletedDir);

  // Content rules: every live N.bin holds its number; the long contiguous file and the
  // chained fragmented one read back exactly.
  int bins = 0;
  // Covers every listed path; the node number in each pair is not used.
  for (const auto& [path, number] : volume.paths()) {
    // If a path had no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken
    // as the name.
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    // At least one character must come before ".bin": "7.bin" has size 5 and yields digits "7".
    if (!name.ends_with(".bin") || name.size() < 5) continue;
    const FileNode* node = volume.Find(path);
    // Deleted .bin files are left out of the content rule and out of the count.
    if (node->IsDeleted()) continue;
    const std::string digits = name.substr(0, name.size() - 4);
    auto data = volume.Data(path);
    ASSERT_TRUE(data) << path;
    // The number only has to appear somewhere in the file's bytes, not at its start.
    EXPECT_NE(std::string(data->begin(), data->end()).find(digits), std::string::npos) << path;
    ++bins;
  }
  // This is the number of live .bin files that passed the content check.
  EXPECT_EQ(bins, 397);
  std::string longName = "/";
  for (int i = 0; i < 12; ++i) longName += "very_long_file_name";
  for (const auto& [path, number] : volume.paths()) {
    // Any path with this prefix must read back as 2875392 bytes of 0xAA.
    if (path.starts_with("/very_long_file_name")) {
      auto data = volume.Data(path);
      ASSERT_TRUE(data);
      EXPECT_EQ(*data, std::vector<uint8_t>(2875392, 0xAA));
    }
    if (path.starts_with("/fragmented_file_and_long_name_")) {
      // The expected text is 20 bytes followed by 4096 copies of "append", 24596 bytes in all.
      std::string expected = "test test\r\ntest test";
      for (int i = 0; i < 4096; ++i) expected += "append";
      auto data = volume.Data(path);
      ASSERT_TRUE(data);
      EXPECT_EQ(std::string(data->begin(), data->end()), expected);
      // The file must have been read through its cluster chain, not as one contiguous run.
      EXPECT_TRUE(volume.Find(path)->flags.Has(NodeFlag::ClusterChain));
    }
  }
}

TEST(ExfatCorpus, OrphanVolumeListsTheDeletedNames) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/exfat_orphan.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  Volume volume(*image, 0);
  ASSERT_TRUE(volume.parsed());
  int names = 0;
  for (const auto& [path, number] : volume.paths()) {
    const FileNode* node = volume.Find(path);
    if (path.starts_with("/test/") && path.ends_with(".txt") && node->IsDeleted() &&
        node->IsFile() && node->size == 0)
      ++names;
  }
  std::printf("exfat_orphan: %d of 400 deleted names listed\n", names);
  EXPECT_EQ(names, 400);
}

TEST(ExfatCorpus, LinuxPartitionMatchesItsListing) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/exfat_lin_part.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("public/dfir_ntfs/exfat_lin_part.json");
  // The partition starts at sector 2048 of the image.
  Volume volume(*image, 2048);
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"1234567890abcde");

  int listed = 0, total = 0;
  for (const std::string& line :
       SplitFields(ReadCorpusText("public/dfir_ntfs/exfat_lin_part.txt"), '\n')) {
    // Comment lines starting with '#' are skipped like blank ones and do not count toward `total`.
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = SplitFields(line, '\t');
    if (fields.size() < 7) continue;
    ++total;
    // The listing's path field has no leading slash; one is added to match the listed paths.
    const std::string path = "/" + fields[1];
    // A line starting with "d/d" marks a directory; only files are checked for size.
    const bool isDir = line.starts_with("d/d");
    const uint64_t size = std::stoull(fields[6]);
    const FileNode* node = volume.Find(path);
    if (!node) {
      ADD_FAILURE() << path << " not listed";
      continue;
    }
    const bool right = isDir ? node->IsDir() : node->IsFile() && node->size == size;
    EXPECT_TRUE(right) << path;
    listed += right;
  }
  std::printf("exfat_lin_part: %d of %d entries listed correctly\n", listed, total);
  EXPECT_EQ(listed, total);
  // The second of the two long sets has 18 name entries (256 characters): its name is cut
  // to 255, so it lists under the first orphan's name, and its lone last character ("/t"
  // to other tools) is no entry of its own.
  const std::string orphan = manifest["expected"]["orphan_entries"][0];
  ASSERT_NE(volume.Find(orphan), nullptr);
  EXPECT_TRUE(volume.Find(orphan)->IsDir());
  EXPECT_EQ(volume.Find("/t"), nullptr);
  // Manifest keys containing '*' are passed over; each other key must be a listed path whose MD5
  // matches.
  for (const auto& [path, md5] : manifest["expected"]["md5"].items()) {
    if (path.find('*') != std::string::npos) continue;
    EXPECT_EQ(volume.Md5(path), md5.get<std::string>()) << path;
  }
}

}  // namespace
}  // namespace salvor
