// Partition-table walks over real images: the shared corpus, tables made with sfdisk and
// sgdisk, and one read through a loop device.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/units.h"
#include "device/partition_table.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::UnchangedGuard;

// Exceptions are off, so a missing or malformed file gives a discarded value instead of a throw;
// this is why callers can test is_discarded().
nlohmann::json ReadJson(const fs::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The disk record of an image or device, as the command line builds it.
PartInfo DiskRecord(const std::string& path) {
  PartInfo disk;
  disk.device_path = platform::FromNativePath(path);
  disk.description = disk.device_path;
  DiskHandle handle;
  // If the device cannot be opened, device_sectors keeps its default. Otherwise the byte length is
  // cut down to whole sectors, and any tail shorter than kSectorSize is dropped.
  if (OpenDevice(handle, disk.device_path)) disk.device_sectors = handle.byte_length / kSectorSize;
  // The record starts at sector 0 and covers the device, so its length is the device length.
  disk.sector_count = disk.device_sectors;
  disk.kind = PartKind::Image;
  return disk;
}

// Holds one scan's inputs and outputs. The scan takes gaps by reference and returns it trimmed of
// whatever it turned into records; entries lists every table entry met, kept or not.
struct Walked {
  PartInfo disk;
  std::vector<PartInfo> records;
  std::vector<PartInfo> gaps;
  std::vector<TableEntry> entries;
};

// Walks the whole device as one gap.
Walked Walk(const std::string& path) {
  Walked w;
  w.disk = DiskRecord(path);
  // A copy of the disk record, retyped as a Region, is the single gap from sector 0 to the end.
  PartInfo whole = w.disk;
  whole.kind = PartKind::Region;
  w.gaps = {whole};
  w.records = PartitionTableScan(w.disk, w.gaps, &w.entries);
  return w;
}

// Filters entries by table and role and keeps walk order. The pointers point into w.entries, so w
// must outlive the result.
std::vector<const TableEntry*> Of(const Walked& w, TableEntry::Table table, TableEntry::Role role) {
  std::vector<const TableEntry*> out;
  for (const auto& e : w.entries)
    if (e.source == table && e.entry_role == role) out.push_back(&e);
  return out;
}

// Matches on exact start and length, so a record that is off by one sector in either counts as not
// found.
const PartInfo* RecordAt(const Walked& w, uint64_t start, uint64_t sectors) {
  for (const auto& r : w.records)
    if (r.start_lba == start && r.sector_count == sectors) return &r;
  return nullptr;
}

// Manifest numbers come either as JSON numbers or as strings. Base 0 lets stoull read a 0x prefix,
// so "0x0C" gives 12, and it reads plain digits as decimal.
uint64_t ParseNumber(const nlohmann::json& v) {
  return v.is_string() ? std::stoull(v.get<std::string>(), nullptr, 0) : v.get<uint64_t>();
}

// Each test gets its own TempDir to unpack or build images in.
class CorpusTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A Windows-made chain of four logical partitions: every one is met at its place.
TEST_F(CorpusTest, WindowsMbrWithExtendedPartition) {
  SALVOR_REQUIRE_CORPUS();
  const fs::path folder = *test::CorpusDir() / "public/dfir_ntfs";
  // The image ships as a tarball and is unpacked into the test's temporary directory; paths are
  // single-quoted for the shell.
  ASSERT_EQ(test::RunCommand("tar -xf '" + (folder / "mbr-win-512.raw.tgz").string() + "' -C '" +
                             dir_.path().string() + "'"),
            0);
  const fs::path image = dir_ / "mbr-win-512.raw";
  UnchangedGuard unchanged(image);
  const auto manifest = ReadJson(folder / "mbr-win-512.json");
  ASSERT_FALSE(manifest.is_discarded());

  const Walked w = Walk(image.string());
  // Primary entries live in the MBR at sector 0, so their table LBA is 0. Logical ones carry the
  // LBA of the EBR that lists them, which is what the walk reports in table_lba.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> primary, logical;  // table, start, size
  for (const auto& p : manifest["partitions"]) {
    const auto start = p["start_lba"].get<uint64_t>();
    const auto size = p["sectors"].get<uint64_t>();
    if (p.contains("logical")) {
      logical.emplace_back(p["ebr_lba"].get<uint64_t>(), start, size);
    } else {
      primary.emplace_back(0, start, size);
    }
  }
  // The primary list must include the extended container, because the loop below collects every
  // MBR entry whatever its role.
  ASSERT_EQ(primary.size(), 4u);
  ASSERT_EQ(logical.size(), 4u);

  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> met_primary, met_logical;
  // Both lists are compared as ordered vectors, so the entries must be met in the manifest's
  // order, not merely all be present.
  for (const auto& e : w.entries) {
    if (e.source == TableEntry::Table::kMbr)
      met_primary.emplace_back(e.table_lba, e.start, e.sectors);
    if (e.source == TableEntry::Table::kEbr && e.entry_role == TableEntry::Role::kPartition)
      met_logical.emplace_back(e.table_lba, e.start, e.sectors);
  }
  EXPECT_EQ(met_primary, primary);
  EXPECT_EQ(met_logical, logical);
  // Four chained EBRs need only three links, because the last EBR holds no link.
  EXPECT_EQ(Of(w, TableEntry::Table::kEbr, TableEntry::Role::kLink).size(), 3u);

  // Only the last logical partition reaches the 50 MiB region threshold; its sectors are
  // zeros, so it is a plain region. What is left of the disk is too small to list.
  for (const auto& e : w.entries) EXPECT_EQ(e.kept, e.start == 98944 && e.sectors == 417792);
  ASSERT_EQ(w.records.size(), 1u);
  EXPECT_EQ(w.records[0].start_lba, 98944u);
  EXPECT_EQ(w.records[0].sector_count, 417792u);
  EXPECT_EQ(w.records[0].kind, PartKind::Region);
}

TEST_F(CorpusTest, GptWithThreeSmallPartitions) {
  SALVOR_REQUIRE_CORPUS();
  const auto image = test::UnpackCorpusImage("public/dfir_ntfs/gpt-512-3p.raw.gz", dir_.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const auto manifest = ReadJson(*test::CorpusDir() / "public/dfir_ntfs/gpt-512-3p.json");
  const Walked w = Walk(image->string());
  const auto met = Of(w, TableEntry::Table::kGpt, TableEntry::Role::kPartition);
  // Entries are matched to manifest partitions by position, so the walk must report them in table
  // order.
  ASSERT_EQ(met.size(), manifest["partitions"].size());
  for (size_t i = 0; i < met.size(); ++i) {
    const auto& p = manifest["partitions"][i];
    EXPECT_EQ(met[i]->start, p["start_lba"].get<uint64_t>());
    // GPT end LBAs are inclusive, hence the +1: 2048 to 4095 is 2048 sectors.
    EXPECT_EQ(met[i]->sectors, p["end_lba"].get<uint64_t>() - p["start_lba"].get<uint64_t>() + 1);
    EXPECT_FALSE(met[i]->kept);  // all far below the region threshold
  }
  // Partition names are compared as UTF-16 text.
  EXPECT_EQ(met[2]->name, u"EFI System");
  // Nothing to keep: the one gap, the whole device, comes back unchanged.
  ASSERT_EQ(w.records.size(), 1u);
  EXPECT_EQ(w.records[0].start_lba, 0u);
  // The image itself is only 2048 sectors long.
  EXPECT_EQ(w.records[0].sector_count, 2048u);
  EXPECT_EQ(w.records[0].kind, PartKind::Region);
}

// One generated image, named by its corpus basename, and the file system its single partition must
// show.
struct IntactCase {
  const char* name;
  FsType fs;
};

// Runs over IntactCase values while reusing CorpusTest's temporary directory.
class IntactTableTest : public CorpusTest, public ::testing::WithParamInterface<IntactCase> {};

TEST_P(IntactTableTest, FindsTheVolumeWithItsFileSystem) {
  SALVOR_REQUIRE_CORPUS();
  const std::string name = GetParam().name;
  const auto image = test::UnpackCorpusImage("generated/" + name + ".img.gz", dir_.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const auto manifest = ReadJson(*test::CorpusDir() / ("generated/" + name + ".json"));
  const auto& p = manifest["partitions"][0];
  const Walked w = Walk(image->string());
  // The manifest's first partition gives the exact start and length the record must have.
  const PartInfo* r = RecordAt(w, p["start_lba"].get<uint64_t>(), p["sectors"].get<uint64_t>());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, PartKind::TablePartition);
  EXPECT_EQ(r->fs_type, GetParam().fs);
  // The manifest stores the serial as hex text; it is narrowed to 32 bits to match volume_serial.
  const uint64_t serial = std::stoull(p["serial"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(r->volume_serial, static_cast<uint32_t>(serial));
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_TRUE(w.entries[0].kept);
  // type_id may be written as a number or as a string, and ParseNumber reads both.
  EXPECT_EQ(w.entries[0].type, ParseNumber(p["type_id"]));
}

INSTANTIATE_TEST_SUITE_P(Corpus, IntactTableTest,
                         ::testing::Values(IntactCase{"fat32-deleted", FsType::Fat32},
                                           IntactCase{"exfat-deleted", FsType::Exfat},
                                           IntactCase{"ntfs-deleted", FsType::Ntfs}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so hyphens
                           // become underscores: fat32-deleted runs as fat32_deleted.
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Sector 0 of these was wiped: the walk finds nothing and leaves the gaps alone.
TEST_F(CorpusTest, WipedTablesGiveNothing) {
  SALVOR_REQUIRE_CORPUS();
  // Both wiped images run in one test, and SCOPED_TRACE tells which one failed.
  for (const char* name : {"lost-partitions-mbr", "lost-partitions-gpt"}) {
    SCOPED_TRACE(name);
    const auto image =
        test::UnpackCorpusImage(std::string("generated/") + name + ".img.gz", dir_.path());
    ASSERT_TRUE(image);
    UnchangedGuard unchanged(*image);
    const Walked w = Walk(image->string());
    EXPECT_TRUE(w.records.empty());
    EXPECT_TRUE(w.entries.empty());
    // The gap list still holds its one gap, and that gap still spans the whole device.
    ASSERT_EQ(w.gaps.size(), 1u);
    EXPECT_EQ(w.gaps[0].sector_count, w.disk.device_sectors);
  }
}

// ---- Tables made with the Linux partitioners ----------------------------------------

struct MadePartition {
  // Start and size in sectors, and the type as sfdisk prints it.
  uint64_t start, size;
  std::string type;
};

// What sfdisk reads back from an image, MBR or GPT.
std::vector<MadePartition> SfdiskList(const fs::path& image) {
  // sfdisk -J writes its JSON beside the image. Any failure to run it or to parse the result
  // returns an empty list, which the callers' size assertions then report.
  const fs::path out = image.string() + ".json";
  if (test::RunCommand("sfdisk -J '" + image.string() + "' > '" + out.string() + "'") != 0)
    return {};
  const auto table = ReadJson(out);
  if (table.is_discarded()) return {};
  std::vector<MadePartition> list;
  for (const auto& p : table["partitiontable"]["partitions"])
    list.push_back(
        {p["start"].get<uint64_t>(), p["size"].get<uint64_t>(), p["type"].get<std::string>()});
  return list;
}

TEST_F(CorpusTest, SfdiskChainOfFourLogicalPartitions) {
  if (!test::ToolAvailable("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  const fs::path image = dir_ / "chain.img";
  // truncate makes a sparse 600 MiB file. The script gives a 120 MiB primary of type 7, an
  // extended partition over the rest, and four 100 MiB logical partitions. So made holds six
  // entries: the primary, the extended container, then the logicals at 2 to 5.
  ASSERT_EQ(
      test::RunCommand("truncate -s 600M '" + image.string() +
                       "' && printf 'label: dos\\n,"
                       "120MiB,7\\n,,5\\n,100MiB,c\\n,100MiB,c\\n,100MiB,c\\n,100MiB,83\\n' | "
                       "sfdisk -q '" +
                       image.string() + "'"),
      0);
  const auto made = SfdiskList(image);
  ASSERT_EQ(made.size(), 6u);
  // A FAT32 volume in the third logical partition, where links counted from the EBR
  // that holds them would already have gone astray.
  const bool formatted =
      test::ToolAvailable("mkfs.fat") &&
      test::RunCommand("mkfs.fat -F 32 -i 3C3C3C3C --offset " + std::to_string(made[4].start) +
                       " '" + image.string() + "' " + std::to_string(made[4].size / 2) +
                       " >/dev/null 2>&1") == 0;
  UnchangedGuard unchanged(image);

  const Walked w = Walk(image.string());
  const auto logicals = Of(w, TableEntry::Table::kEbr, TableEntry::Role::kPartition);
  ASSERT_EQ(logicals.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Skip made[0] and made[1], the primary and the extended container.
    const auto& m = made[2 + i];
    EXPECT_EQ(logicals[i]->start, m.start);
    EXPECT_EQ(logicals[i]->sectors, m.size);
    // At 100 MiB each logical partition is above the 50 MiB threshold, so each is kept and yields
    // a record at its exact place.
    EXPECT_TRUE(logicals[i]->kept);
    EXPECT_NE(RecordAt(w, m.start, m.size), nullptr);
  }
  if (formatted) {
    const PartInfo* fat = RecordAt(w, made[4].start, made[4].size);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->fs_type, FsType::Fat32);
    EXPECT_EQ(fat->volume_serial, 0x3C3C3C3Cu);
  }
}

TEST_F(CorpusTest, SgdiskTable) {
  if (!test::ToolAvailable("sgdisk") || !test::ToolAvailable("sfdisk"))
    GTEST_SKIP() << "sgdisk or sfdisk is not installed";
  const fs::path image = dir_ / "gpt.img";
  // Partition 1 is 40 MiB at sector 2048 and partition 2 follows at 100 MiB. Partition 3 takes the
  // rest of the 300 MiB image and is named Data.
  ASSERT_EQ(test::RunCommand("truncate -s 300M '" + image.string() +
                             "' && sgdisk -n 1:2048:+40M "
                             "-n 2:0:+100M -n 3:0:0 -c 3:Data '" +
                             image.string() + "' >/dev/null"),
            0);
  // sfdisk also reads GPT, so it gives the reference starts and sizes for the table sgdisk wrote.
  const auto made = SfdiskList(image);
  ASSERT_EQ(made.size(), 3u);
  UnchangedGuard unchanged(image);
  const Walked w = Walk(image.string());
  const auto met = Of(w, TableEntry::Table::kGpt, TableEntry::Role::kPartition);
  ASSERT_EQ(met.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(met[i]->start, made[i].start);
    EXPECT_EQ(met[i]->sectors, made[i].size);
  }
  EXPECT_EQ(met[2]->name, u"Data");
  EXPECT_FALSE(met[0]->kept);  // 40 MiB
  // The 100 MiB partition and the remainder both exceed the threshold and come back as records.
  EXPECT_NE(RecordAt(w, made[1].start, made[1].size), nullptr);
  EXPECT_NE(RecordAt(w, made[2].start, made[2].size), nullptr);
}

// Detaches the loop device however the test ends.
class LoopDevice {
 public:
  // losetup attaches the image read-only at the first free loop device and prints the device path.
  // The path goes through a side file into path_; if any step fails, path_ stays empty.
  explicit LoopDevice(const fs::path& image) {
    const fs::path out = image.string() + ".loop";
    if (test::RunCommand("losetup -r -f --show '" + image.string() + "' > '" + out.string() +
                         "' 2>/dev/null") == 0) {
      std::ifstream in(out);
      std::getline(in, path_);
    }
  }
  ~LoopDevice() {
    // Detaches only a device that was attached, so a failed attach leaves nothing to undo.
    if (!path_.empty()) test::RunCommand("losetup -d '" + path_ + "'");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(CorpusTest, ReadsThroughALoopDevice) {
  SALVOR_REQUIRE_CORPUS();
  if (!test::ToolAvailable("losetup")) GTEST_SKIP() << "losetup is not installed";
  const auto image = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir_.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  LoopDevice loop(*image);
  if (loop.path().empty())
    GTEST_SKIP() << "no loop device could be attached (needs root and the loop module)";
  const Walked w = Walk(loop.path());
  // This length is what the walk read through the loop device, not from the image file.
  EXPECT_EQ(w.disk.device_sectors, 131072u);
  // 2048 + 129024 = 131072, so the FAT32 partition runs from sector 2048 to the device's last
  // sector.
  const PartInfo* r = RecordAt(w, 2048, 129024);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fs_type, FsType::Fat32);
  // The loop device names its backing file, so a reconnect could find it again.
  const auto identity = platform::QueryDeviceIdentity(platform::FromNativePath(loop.path()));
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->id.find(image->filename().string()), std::string::npos);
  // length is in bytes: the device's sector count times 512.
  EXPECT_EQ(identity->length, 131072u * 512);
}

}  // namespace
}  // namespace salvor
