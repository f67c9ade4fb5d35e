// NTFS volumes of the shared corpus: every file whose record survives is listed with its
// path, size and state, and its data read back gives the manifest's hash.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_volume.h"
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

// One parsed volume of an unpacked image, with its nodes by path.
class Volume {
 public:
  Volume(const std::filesystem::path& image, uint64_t start) {
    const std::u16string path = Utf8ToUtf16(image.string());
    EXPECT_TRUE(OpenDevice(handle_, path));
    part_.DevicePath = path;
    part_.SectorCount = handle_.ByteLength / 512;
    std::array<uint8_t, 512> boot{};
    EXPECT_TRUE(ReadSectors(handle_, start, 1, boot.data()));
    EXPECT_TRUE(IsReadableNtfsBootSector(boot));
    FillNtfsPartInfo(handle_, part_, boot, start, part_.SectorCount - start);
    FsParseOptions options;
    options.ShowStatus = false;
    parsed_ = ParseNtfsVolume(handle_, part_, options);
    if (parsed_) Walk(NodeTable::kRoot, "");
  }
  ~Volume() { Close(handle_); }

  bool parsed() const { return parsed_; }
  PartInfo& part() { return part_; }
  const FileNode* Find(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : LookupNode(part_, it->second);
  }
  uint32_t Number(const std::string& path) const { return paths_.at(path); }
  const std::map<std::string, uint32_t>& paths() const { return paths_; }

  // The node's bytes through ReadNodeData (resident, compressed and plain alike).
  std::string ReadHash(const FileNode& node) {
    std::vector<uint8_t> data(node.size + 1);
    uint64_t copied = 0;
    if (!ReadNodeData(handle_, node, part_, {}, node.size, data.data(), &copied)) return "unread";
    if (copied != node.size) return "short";
    return Sha256Bytes(data.data(), node.size);
  }
  // The bytes the extents of GetNodeRuns hold, cut to the size.
  std::string ExtentHash(uint32_t number) {
    RunList runs;
    if (!GetNodeRuns(part_, number, runs)) return "no extents";
    const FileNode* node = LookupNode(part_, number);
    std::vector<uint8_t> data;
    for (const Run& r : runs) {
      std::vector<uint8_t> piece(r.Sectors * 512);
      if (!piece.empty()) ReadSectorsOrZero(handle_, r.StartLba, r.Sectors, piece.data());
      data.insert(data.end(), piece.begin(), piece.end());
    }
    if (data.size() < node->size) return "short";
    return Sha256Bytes(data.data(), node->size);
  }

 private:
  void Walk(uint32_t number, const std::string& path) {
    const FileNode* node = LookupNode(part_, number);
    if (!node || path.size() > 4096) return;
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
  bool parsed_ = false;
  std::map<std::string, uint32_t> paths_;
};

nlohmann::json Manifest(const std::string& relative) {
  std::ifstream in(*CorpusDir() / relative);
  return nlohmann::json::parse(in);
}

TEST(NtfsCorpus, DeletedVolumeListsLiveAndDeletedFilesWithTheirData) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/ntfs-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = Manifest("generated/ntfs-deleted.json");
  ClearKnownRuns();
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().Label, u"SalvorNTFS");

  int listed = 0, total = 0;
  for (const auto& file : manifest["files"]) {
    if (file.contains("stream")) continue;  // alternate streams are not listed as files
    ++total;
    std::vector<std::string> names{file["path"].get<std::string>()};
    if (file.contains("hard_links"))
      for (const auto& link : file["hard_links"]) names.push_back(link.get<std::string>());
    std::string found;
    for (const auto& n : names)
      if (volume.Find(n)) found = n;
    SCOPED_TRACE(names.front());
    if (found.empty()) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    const FileNode& node = *volume.Find(found);
    const bool deleted = file["state"] == "deleted";
    EXPECT_EQ(node.IsDeleted(), deleted);
    EXPECT_TRUE(node.IsFile());
    EXPECT_EQ(node.size, file["size"].get<uint64_t>());
    const std::string sha = file["sha256"];
    EXPECT_EQ(volume.ReadHash(node), sha);
    const bool plain = !file.value("compressed", false) && !file.value("resident", false);
    if (plain) {
      EXPECT_EQ(volume.ExtentHash(volume.Number(found)), sha);
    }
    if (file.value("compressed", false)) {
      RunList runs;
      EXPECT_FALSE(GetNodeRuns(volume.part(), volume.Number(found), runs))
          << "compressed units must not pass for the file's bytes";
    }
    if (node.IsDeleted() == deleted && node.size == file["size"].get<uint64_t>() &&
        volume.ReadHash(node) == sha)
      ++listed;
  }
  for (const auto& d : manifest["directories"]) {
    const FileNode* node = volume.Find(d["path"]);
    ASSERT_NE(node, nullptr) << d["path"];
    EXPECT_TRUE(node->IsDir());
    EXPECT_EQ(node->IsDeleted(), d["state"] == "deleted") << d["path"];
  }
  std::printf("ntfs-deleted: %d of %d files listed correctly\n", listed, total);
  EXPECT_EQ(listed, total);
}

TEST(NtfsCorpus, WindowsIndexVolumeListsRootAndFolderNames) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/ntfs_index.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = Manifest("public/dfir_ntfs/ntfs_index.json");
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().Label, u"Test index");
  int listed = 0, total = 0;
  for (const auto& name : manifest["expected"]["root_directory_names"]) {
    if (name == ".") continue;
    ++total;
    const bool found = volume.Find("/" + name.get<std::string>()) != nullptr;
    EXPECT_TRUE(found) << name;
    listed += found;
  }
  for (const auto& name : manifest["expected"]["test_dir_names"]) {
    ++total;
    const bool found = volume.Find("/test_dir/" + name.get<std::string>()) != nullptr;
    EXPECT_TRUE(found) << name;
    listed += found;
  }
  std::printf("ntfs_index: %d of %d names listed\n", listed, total);
}

TEST(NtfsCorpus, AttributeListFileGetsItsExtentsFromTheExtensionRecord) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/ntfs3_attrlist.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  Volume volume(*image, 0);
  ASSERT_TRUE(volume.parsed());
  // Record 27 holds 100 names of one file; one of them names the node.
  std::vector<std::string> hits;
  for (const auto& [path, number] : volume.paths()) {
    const std::string name = path.substr(1);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt" &&
        name.find('/') == std::string::npos)
      hits.push_back(path);
  }
  ASSERT_EQ(hits.size(), 1u) << "one node for the file with 100 names";
  const FileNode* node = volume.Find(hits[0]);
  EXPECT_EQ(node->size, 4u);
  // Known content: the four bytes ntfs-3g reads from the same file.
  const std::string sha = "181210f8f9c779c26da1d9b2075bde0127302ee0e3fca38c9a83f5b1dd8e5d3b";
  EXPECT_EQ(volume.ExtentHash(volume.Number(hits[0])), sha);
  EXPECT_EQ(volume.ReadHash(*volume.Find(hits[0])), sha);
  std::printf("ntfs3_attrlist: %s listed with its data\n", hits[0].c_str());
}

TEST(NtfsCorpus, TwoMegabyteClustersAreRead) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/ntfs-samples/ntfs-2m.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  Volume volume(*image, 128);
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().Label, u"2M");
  const std::map<std::string, uint64_t> expected{
      {"/System Volume Information/IndexerVolumeGuid", 76},
      {"/System Volume Information/WPSettings.dat", 12}};
  int listed = 0;
  for (const auto& [path, size] : expected) {
    const FileNode* node = volume.Find(path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_EQ(node->size, size);
    EXPECT_FALSE(node->IsDeleted());
    listed += node->size == size;
  }
  std::printf("ntfs-2m: %d of %zu files listed\n", listed, expected.size());
}

}  // namespace
}  // namespace salvor
