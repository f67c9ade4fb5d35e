// NTFS volumes of the shared corpus: every file whose record survives is listed with its
// path, size and state, and its data read back gives the manifest's hash.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/loose_record.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/corpus_manifest.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::CheckManifestDirectories;
using test::ListNodePaths;
using test::LoadCorpusManifest;
using test::NodeExtentHash;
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
    part_.device_path = path;
    // The sector count assumes 512-byte sectors across the whole image file.
    part_.sector_count = handle_.byte_length / 512;
    std::array<uint8_t, 512> boot{};
    EXPECT_TRUE(ReadSectors(handle_, start, 1, boot.data()));
    EXPECT_TRUE(IsReadableNtfsBootSector(boot));
    // The volume is taken to run from start to the end of the image.
    FillNtfsPartInfo(handle_, part_, boot, start, part_.sector_count - start);
    FsParseOptions options;
    options.show_status = false;
    parsed_ = ParseNtfsVolume(handle_, part_, options);
    // Paths are filled only after a successful parse, so after a failed parse Find returns null
    // for every path.
    if (parsed_) paths_ = ListNodePaths(part_, 4096);
  }
  ~Volume() { Close(handle_); }

  bool parsed() const { return parsed_; }
  PartInfo& part() { return part_; }
  const FileNode* Find(const std::string& path) {
    auto it = paths_.find(path);
    // Goes from path to record number, then to the node in the part's table. It returns null for a
    // path that was never listed.
    return it == paths_.end() ? nullptr : LookupNode(part_, it->second);
  }
  // at() throws for an unknown path, so callers check with Find first.
  uint32_t Number(const std::string& path) const { return paths_.at(path); }
  const std::map<std::string, uint32_t>& paths() const { return paths_; }

  // The node's bytes through ReadNodeData (resident, compressed and plain alike).
  std::string ReadHash(const FileNode& node) {
    // The one extra byte keeps the buffer non-empty even for a zero-size node.
    std::vector<uint8_t> data(node.size + 1);
    uint64_t copied = 0;
    // The strings "unread" and "short" show up in a failed comparison in place of a hash, which
    // tells the two failure kinds apart.
    if (!ReadNodeData(handle_, node, part_, {}, node.size, data.data(), &copied)) return "unread";
    if (copied != node.size) return "short";
    return Sha256Bytes(data.data(), node.size);
  }
  // The bytes the extents of GetNodeRuns hold, cut to the size.
  std::string ExtentHash(uint32_t number) { return NodeExtentHash(handle_, part_, number); }

 private:
  DiskHandle handle_;
  PartInfo part_;
  bool parsed_ = false;
  std::map<std::string, uint32_t> paths_;
};

// Checks every file of `partition` in the manifest (alternate streams aside, which are
// not listed as files) and returns how many are listed correctly.
int CheckManifestFiles(Volume& volume, const nlohmann::json& manifest, int partition, int& total) {
  // total is reset here for the caller. listed counts only files that pass the state, size and
  // read-hash checks.
  int listed = 0;
  total = 0;
  for (const auto& file : manifest["files"]) {
    // Streams and files of other partitions are skipped.
    if (file.contains("stream") || file["partition"] != partition) continue;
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
    const std::string read = volume.ReadHash(node);
    EXPECT_EQ(read, sha);
    // The extent hash is checked only for plain data. Resident data sits in the record itself, and
    // compressed extents hold compressed bytes.
    const bool plain = !file.value("compressed", false) && !file.value("resident", false);
    if (plain) {
      EXPECT_EQ(volume.ExtentHash(volume.Number(found)), sha);
    }
    if (file.value("compressed", false)) {
      RunList runs;
      EXPECT_FALSE(GetNodeRuns(volume.part(), volume.Number(found), runs))
          << "compressed units must not pass for the file's bytes";
    }
    // The count ignores the extent-hash and runs checks; those fail the test without lowering
    // listed.
    if (node.IsDeleted() == deleted && node.size == file["size"].get<uint64_t>() && read == sha)
      ++listed;
  }
  return listed;
}

TEST(NtfsCorpus, DeletedVolumeListsLiveAndDeletedFilesWithTheirData) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/ntfs-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("generated/ntfs-deleted.json");
  // The partition start comes from the manifest's first partition.
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"SalvorNTFS");
  int total = 0;
  const int listed = CheckManifestFiles(volume, manifest, 0, total);
  ASSERT_NO_FATAL_FAILURE(CheckManifestDirectories(
      manifest, [&](const std::string& path) { return volume.Find(path); }));
  std::printf("ntfs-deleted: %d of %d files listed correctly\n", listed, total);
  EXPECT_EQ(listed, total);
}

TEST(NtfsCorpus, VolumeFactsBitmapAndKnownExtents) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/ntfs-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  std::array<uint8_t, 512> boot{};
  ASSERT_TRUE(ReadSectors(handle, 2048, 1, boot.data()));
  // Offset 0x28 of an NTFS boot sector holds the volume's total sector count.
  const uint64_t total = Le64(boot, 0x28);
  EXPECT_TRUE(IsGenuineNtfsBootSector(handle, boot, 2048));
  // The same bytes claimed at LBA 2056 must not pass as genuine, so the check depends on the
  // position and not only the bytes.
  EXPECT_FALSE(IsGenuineNtfsBootSector(handle, boot, 2056));
  // The copy at the volume's end proves the same origin.
  const uint64_t backup_lba = 2048 + total;
  std::array<uint8_t, 512> backup{};
  ASSERT_TRUE(ReadSectors(handle, backup_lba, 1, backup.data()));
  EXPECT_TRUE(IsReadableNtfsBootSector(backup));
  EXPECT_TRUE(IsGenuineNtfsBootSector(handle, backup, backup_lba - total));

  PartInfo found;
  MakeFoundNtfsPart(handle, found, boot, 2048);
  EXPECT_EQ(found.label, u"SalvorNTFS");
  EXPECT_EQ(found.sector_count, total);

  PartInfo part = found;
  ASSERT_TRUE(GetNtfsFreeSectors(handle, part));
  EXPECT_GT(part.free_sectors, total / 2);  // a 128 MiB volume holding a few MiB
  EXPECT_LT(part.free_sectors, total);
  std::vector<uint8_t> bitmap;
  ASSERT_TRUE(LoadNtfsBitmap(handle, part, bitmap));
  // One bit per cluster: for 8-sector clusters the volume has total/8 clusters, and the bitmap
  // must cover them all.
  EXPECT_GE(bitmap.size() * 8, total / 8);
  EXPECT_FALSE(WindowHasFreeCluster(part, bitmap, 2048, 2048 + 15));  // the boot clusters
  // Somewhere in the last 16384 sectors (8 MiB) of the volume there must be a free cluster.
  EXPECT_TRUE(WindowHasFreeCluster(part, bitmap, 2048 + total - 16384, 2048 + total - 1));

  // A stop request leaves no tree and registers nothing.
  PartInfo stopped = found;
  FsParseOptions stop;
  stop.show_status = false;
  // The stop callback returns true at once, so the parse must give up.
  stop.stop = [] { return true; };
  EXPECT_FALSE(ParseNtfsVolume(handle, stopped, stop));
  // No $MFT runs may be registered in the context that the stopped parse used.
  EXPECT_TRUE(stop.context->ntfs_runs.MftRuns().empty());
  // A full walk registers the $MFT and $MFTMirr extents and keeps a copy in the record.
  FsParseOptions options;
  options.show_status = false;
  FsParseStats stats;
  options.stats = &stats;
  ASSERT_TRUE(ParseNtfsVolume(handle, found, options));
  RunList mft, mirror;
  ASSERT_TRUE(GetMftRuns(handle, found, mft));
  ASSERT_TRUE(GetMftMirrRuns(handle, found, mirror));
  // A sector three past the first $MFT LBA must fall inside a registered run, and so must the
  // first sector of the mirror.
  EXPECT_TRUE(options.context->ntfs_runs.FindMftRun(mft.front().start_lba + 3));
  EXPECT_TRUE(options.context->ntfs_runs.FindMftRun(mirror.front().start_lba));
  ASSERT_FALSE(found.mft_extents.empty());
  EXPECT_EQ(found.mft_extents.front().first_lba, mft.front().start_lba);
  // Lower bounds only: at least 12 deleted files and at least 28 files in all.
  EXPECT_GE(stats.deleted_files.load(), 12u);
  EXPECT_GE(stats.files.load(), 28u);
  Close(handle);
}

TEST(NtfsCorpus, VolumeOfAWipedTableListsItsFiles) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("generated/lost-partitions-mbr.json");
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"LostNTFS");
  int total = 0;
  const int listed = CheckManifestFiles(volume, manifest, 0, total);
  std::printf("lost-partitions-mbr (NTFS): %d of %d files listed correctly\n", listed, total);
  EXPECT_EQ(listed, total);
}

TEST(NtfsCorpus, OldRecordsOfAFormattedVolumeSummarize) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/ntfs-formatted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("generated/ntfs-formatted.json");
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  int summarized = 0, total = 0;
  for (const auto& file : manifest["files"]) {
    // Only files whose old record the manifest marks as intact are counted.
    if (!file.value("old_mft_record_intact", false)) continue;
    ++total;
    // Turns the manifest's byte offset into a 512-byte sector number.
    auto loose = SummarizeFileRecordAt(handle, file["mft_record_offset"].get<uint64_t>() / 512);
    ASSERT_TRUE(loose) << file["path"];
    const std::string path = file["path"];
    // The summarized name must equal the last path component, so "a/b.txt" gives "b.txt".
    EXPECT_EQ(Utf16ToUtf8(loose->name), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(loose->real_size, file["size"].get<uint64_t>());
    summarized += loose->real_size == file["size"].get<uint64_t>();
  }
  Close(handle);
  std::printf("ntfs-formatted: %d of %d old records summarized\n", summarized, total);
  EXPECT_EQ(summarized, total);
}

TEST(NtfsCorpus, WindowsIndexVolumeListsRootAndFolderNames) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/ntfs_index.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = LoadCorpusManifest("public/dfir_ntfs/ntfs_index.json");
  Volume volume(*image, manifest["partitions"][0]["start_lba"].get<uint64_t>());
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"Test index");
  int listed = 0, total = 0;
  for (const auto& name : manifest["expected"]["root_directory_names"]) {
    // The "." entry has no path of its own to look up.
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
  // No total is asserted; each missing name already fails through its own EXPECT_TRUE.
  std::printf("ntfs_index: %d of %d names listed\n", listed, total);
}

TEST(NtfsCorpus, AttributeListFileGetsItsExtentsFromTheExtensionRecord) {
  SALVOR_REQUIRE_CORPUS();
  TempDir dir;
  auto image = UnpackCorpusImage("public/dfir_ntfs/ntfs3_attrlist.raw.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  // The volume starts at LBA 0 of this image.
  Volume volume(*image, 0);
  ASSERT_TRUE(volume.parsed());
  // Record 27 holds 100 names of one file; one of them names the node.
  std::vector<std::string> hits;
  for (const auto& [path, number] : volume.paths()) {
    // Drops the leading '/', so a root file has no '/' left. The test then keeps only root-level
    // .txt files.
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
  // Reading through the extents and reading through ReadNodeData must both give the hash of the
  // known four bytes.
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
  // This image's volume starts at sector 128.
  Volume volume(*image, 128);
  ASSERT_TRUE(volume.parsed());
  EXPECT_EQ(volume.part().label, u"2M");
  const std::map<std::string, uint64_t> expected{
      {"/System Volume Information/IndexerVolumeGuid", 76},
      {"/System Volume Information/WPSettings.dat", 12}};
  int listed = 0;
  for (const auto& [path, size] : expected) {
    const FileNode* node = volume.Find(path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_EQ(node->size, size);
    EXPECT_FALSE(node->IsDeleted());
    // listed is only printed, and each wrong size already fails through its EXPECT_EQ.
    listed += node->size == size;
  }
  std::printf("ntfs-2m: %d of %zu files listed\n", listed, expected.size());
}

}  // namespace
}  // namespace salvor
