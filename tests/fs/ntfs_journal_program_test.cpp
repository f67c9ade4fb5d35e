// `salvor scan` and `salvor recover` on an NTFS volume written by ntfs-3g whose deleted
// files' records were reused by new files. ntfs-3g keeps no transaction log of its own, so
// the test writes into $LogFile the records the log would hold for those files (index
// entries, cluster allocations, sizes): the files come back through the log alone, with
// runs at clusters above 0x80 and above 0x8000.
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

#include "log_builder.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using salvor::test::CommandOutput;
using salvor::test::IndexEntryBytes;
using salvor::test::ItemByPath;
using salvor::test::JsonItems;
using salvor::test::LogPages;
using salvor::test::LogRecordBytes;
using salvor::test::LogRecordSpec;
using salvor::test::Put;
using salvor::test::Quote;
using salvor::test::ReadFile;
using salvor::test::RunCommand;
using salvor::test::RunSalvor;
using salvor::test::TempDir;
using salvor::test::ToolAvailable;
using salvor::test::UnchangedGuard;
using salvor::test::WriteFile;

// Opening the file for both reading and writing overwrites bytes in place without truncating the
// image.
void WriteAt(const fs::path& file, uint64_t offset, const void* data, size_t size) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Seeded, so a run always produces the same contents, which are compared with the recovered files.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// Mounts the image with ntfs-3g for one scope. The destructor unmounts only a mount that
// succeeded, so the image's changes are on disk before the other tools read it.
class Mount {
 public:
  Mount(const fs::path& image, const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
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

// The MFT record number ntfsinfo gives for `path`; 0 when unknown.
uint32_t RecordOf(const fs::path& image, const std::string& path) {
  // The record number comes from the "Dumping Inode N" text of ntfsinfo's output. A path ntfsinfo
  // cannot resolve gives 0.
  const std::string out =
      CommandOutput("ntfsinfo -F '" + path + "' " + Quote(image) + " 2>/dev/null");
  uint32_t number = 0;
  return std::sscanf(out.c_str(), "Dumping Inode %u", &number) == 1 ? number : 0;
}

// First LBA of the first extent that fs-list gives for `path`.
int64_t FirstLba(const std::vector<nlohmann::json>& items, const std::string& path) {
  // Items carry extents as [lba, sectors] pairs. A missing item, or one without extents, gives -1.
  const nlohmann::json* item = ItemByPath(items, path);
  if (!item || !item->contains("extents") || (*item)["extents"].empty()) return -1;
  return (*item)["extents"][0][0].get<int64_t>();
}

// record and cluster stay 0 until the volume has been written and inspected.
struct GoneFile {
  std::u16string name;
  uint32_t record = 0;
  uint64_t cluster = 0;
  std::string bytes;
};

constexpr uint32_t kClusterBytes = 512;  // one sector per cluster: LBA = cluster

// What the log holds for a file written and later deleted: its times, the clusters taken
// for it, its sizes and its index entry; then the entry removed and the clusters freed.
void LogLifeOf(const GoneFile& f, uint32_t parent, uint32_t bitmapLcn, uint64_t& lsn,
               std::vector<std::vector<uint8_t>>& created,
               std::vector<std::vector<uint8_t>>& deleted) {
  // Clusters are rounded up: 30000 bytes give 59 clusters and 2000 bytes give 4.
  const uint32_t clusters =
      static_cast<uint32_t>((f.bytes.size() + kClusterBytes - 1) / kClusterBytes);
  // 1024-byte MFT records in 512-byte clusters take two clusters each, so record 64 lies at VCN
  // 128.
  const uint32_t vcn_of_record = f.record * 1024 / kClusterBytes;
  // The bitmap redo data is the first bit within one bitmap cluster (512 · 8 = 4096 bits) and the
  // count of bits. Cluster 0x8000 = 32768 gives bitmap VCN 8, bit 0.
  std::vector<uint8_t> bits(8, 0);
  Put(bits, 0, f.cluster % (kClusterBytes * 8), 4);
  Put(bits, 4, clusters, 4);
  const uint32_t bitmap_vcn = static_cast<uint32_t>(f.cluster / (kClusterBytes * 8));

  // Redo and undo both use op 7 on the file's MFT record and carry the same two 8-byte time
  // values.
  LogRecordSpec times;
  times.lsn = lsn++;
  times.redo_op = times.undo_op = 7;
  times.record_offset = 0x38;
  times.attribute_offset = 0x18;
  times.target_vcn = vcn_of_record;
  times.redo.assign(16, 0);
  Put(times.redo, 0, 132'500'000'000'000'000ull, 8);
  Put(times.redo, 8, 132'500'000'100'000'000ull, 8);
  times.undo = times.redo;
  created.push_back(LogRecordBytes(times));

  // Each record links back through previous_lsn to the record before it, so the four creation
  // records form one chain.
  LogRecordSpec set;
  set.lsn = lsn++;
  set.previous_lsn = times.lsn;
  set.redo_op = 21;
  set.undo_op = 22;
  set.target_vcn = bitmap_vcn;
  set.target_lcn = bitmapLcn;
  set.redo = set.undo = bits;
  created.push_back(LogRecordBytes(set));

  // The sizes go allocated (cluster-rounded: 59 · 512 = 30208 for the big file), then real twice.
  // The undo side is all zeros.
  LogRecordSpec sizes;
  sizes.lsn = lsn++;
  sizes.previous_lsn = set.lsn;
  sizes.redo_op = sizes.undo_op = 11;
  sizes.target_vcn = vcn_of_record;
  sizes.redo.assign(24, 0);
  Put(sizes.redo, 0, uint64_t{clusters} * kClusterBytes, 8);
  Put(sizes.redo, 8, f.bytes.size(), 8);
  Put(sizes.redo, 16, f.bytes.size(), 8);
  sizes.undo.assign(24, 0);
  created.push_back(LogRecordBytes(sizes));

  LogRecordSpec add;
  add.lsn = lsn++;
  add.previous_lsn = sizes.lsn;
  add.redo_op = 14;
  add.undo_op = 15;
  // The index entry that was added, naming the record, parent folder, name and size. remove later
  // carries the same bytes as its undo.
  add.redo = IndexEntryBytes(f.record, parent, f.name, f.bytes.size(), false);
  created.push_back(LogRecordBytes(add));

  // A copy of the bitmap record with its redo and undo ops swapped, so it clears the same bits.
  // Its LSN lies 1000 above, which places every deletion after all creation records, and
  // previous_lsn 0 starts a new chain.
  LogRecordSpec clear = set;
  clear.lsn = lsn + 1000;
  clear.previous_lsn = 0;
  clear.redo_op = 22;
  clear.undo_op = 21;
  deleted.push_back(LogRecordBytes(clear));
  LogRecordSpec remove;
  remove.lsn = lsn + 1001;
  remove.previous_lsn = clear.lsn;
  remove.redo_op = 15;
  remove.undo_op = 14;
  // The removal's undo keeps the entry bytes, so the name, record and size are still there after
  // the deletion.
  remove.undo = add.redo;
  deleted.push_back(LogRecordBytes(remove));
  // The next file's LSNs start 10 higher, so its creation and deletion records collide with none
  // of these.
  lsn += 10;
}

TEST(NtfsJournalProgram, FilesWhoseRecordsWereReusedComeBackFromTheLog) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat", "truncate", "dd"})
    if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  // ntfs-3g mounts through FUSE, which needs root and /dev/fuse.
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE mounts here";
  TempDir tmp;
  const fs::path image = tmp / "journal.img";
  // The 48 MiB volume uses 512-byte clusters, which matches kClusterBytes, so a cluster number is
  // also an LBA in the image.
  ASSERT_EQ(RunCommand("truncate -s 48M " + Quote(image) + " && mkntfs -q -F -Q -c 512 " +
                       Quote(image) + " >/dev/null 2>&1"),
            0);
  GoneFile big{u"old report.bin", 0, 0, RandomBytes(30000, 7)};
  GoneFile small{u"tiny.bin", 0, 0, RandomBytes(2000, 8)};
  {
    Mount mount(image, tmp / "mnt");
    ASSERT_TRUE(mount.ok());
    fs::create_directories(tmp / "mnt" / "docs");
    // A filler first, so that the file's data lies above cluster 0x8000.
    RunCommand("dd if=/dev/zero of=" + Quote(tmp / "mnt" / "filler.bin") +
               " bs=1M count=16 >/dev/null 2>&1");
    WriteFile(tmp / "mnt" / "docs" / "old report.bin", big.bytes);
    // tiny.bin's real data is never written through the mount; it goes later straight into free
    // clusters.
    WriteFile(tmp / "mnt" / "docs" / "tiny.bin", "placeholder");
  }
  const uint32_t docs = RecordOf(image, "/docs");
  big.record = RecordOf(image, "/docs/old report.bin");
  small.record = RecordOf(image, "/docs/tiny.bin");
  ASSERT_GT(docs, 0u);
  ASSERT_GT(big.record, 0u);
  ASSERT_GT(small.record, 0u);
  auto listed = JsonItems(RunSalvor("fs-list --json " + Quote(image)));
  const int64_t big_lba = FirstLba(listed, "docs/old report.bin");
  // The big file must lie between 0x8000 and 0xFFFF, the run range the header names.
  ASSERT_GE(big_lba, 0x8000);
  ASSERT_LE(big_lba, 0xFFFF);
  big.cluster = static_cast<uint64_t>(big_lba);
  {
    // Delete both files; two new files take their records.
    Mount mount(image, tmp / "mnt");
    ASSERT_TRUE(mount.ok());
    fs::remove(tmp / "mnt" / "docs" / "old report.bin");
    fs::remove(tmp / "mnt" / "docs" / "tiny.bin");
    WriteFile(tmp / "mnt" / "docs" / "new1.txt", "one");
    WriteFile(tmp / "mnt" / "docs" / "new2.txt", "two");
  }
  const uint32_t new1 = RecordOf(image, "/docs/new1.txt"), new2 = RecordOf(image, "/docs/new2.txt");
  // The two new files must take the two freed records, in either order.
  ASSERT_TRUE((new1 == big.record && new2 == small.record) ||
              (new1 == small.record && new2 == big.record))
      << "records " << new1 << ", " << new2 << " were not reused";

  // The small file's data: four free clusters between 0x80 and 0xFF.
  const std::string bitmap = CommandOutput("ntfscat " + Quote(image) + " '$Bitmap' 2>/dev/null");
  ASSERT_GE(bitmap.size(), 0x100u / 8);
  // $Bitmap holds one bit per cluster, lowest bit first. A clear bit means the cluster is free.
  auto is_free = [&](uint64_t c) { return !((bitmap[c / 8] >> (c % 8)) & 1); };
  // The first run of four free clusters from 0x80 up to 0xFF wins. Since c starts at 0x80, a found
  // cluster is never 0, and the loop stops there.
  for (uint64_t c = 0x80; c + 4 <= 0x100 && small.cluster == 0; ++c)
    if (is_free(c) && is_free(c + 1) && is_free(c + 2) && is_free(c + 3)) small.cluster = c;
  ASSERT_NE(small.cluster, 0u) << "no free clusters between 0x80 and 0xFF";
  // The data is written without allocating the clusters, so only the log records point at them.
  WriteAt(image, small.cluster * kClusterBytes, small.bytes.data(), small.bytes.size());

  listed = JsonItems(RunSalvor("fs-list --json " + Quote(image)));
  const int64_t log_lba = FirstLba(listed, "$LogFile"), bitmap_lba = FirstLba(listed, "$Bitmap");
  ASSERT_GT(log_lba, 0);
  ASSERT_GT(bitmap_lba, 0);
  // Activity on a system file before and after, so that the files' records run over a
  // page end.
  auto system_activity = [](uint64_t lsn, size_t bytes) {
    LogRecordSpec pad;
    pad.lsn = lsn;
    pad.redo_op = pad.undo_op = 7;
    pad.record_offset = 0x38;
    pad.attribute_offset = 0x18;
    pad.redo.assign(bytes, 0x5A);
    return LogRecordBytes(pad);
  };
  std::vector<std::vector<uint8_t>> records, deleted;
  for (int i = 0; i < 9; ++i) records.push_back(system_activity(0x100 + i, 304));
  uint64_t lsn = 0x10000;
  LogLifeOf(big, docs, static_cast<uint32_t>(bitmap_lba), lsn, records, deleted);
  LogLifeOf(small, docs, static_cast<uint32_t>(bitmap_lba), lsn, records, deleted);
  // The deletion records follow all creation records, the same order their LSNs give.
  records.insert(records.end(), deleted.begin(), deleted.end());
  for (int i = 0; i < 6; ++i) records.push_back(system_activity(0x20000 + i, 16 + 8 * i));
  const std::vector<uint8_t> pages = LogPages(records);
  ASSERT_GE(pages.size(), 2 * 4096u) << "the records should run over a page end";
  // The pages go 4 · 4096 bytes into $LogFile's first extent.
  WriteAt(image, uint64_t(log_lba) * 512 + 4 * 4096, pages.data(), pages.size());

  UnchangedGuard unchanged(image);
  const auto items = JsonItems(RunSalvor("scan --json " + Quote(image)));
  for (const GoneFile* f : {&big, &small}) {
    const std::string name = f == &big ? "old report.bin" : "tiny.bin";
    SCOPED_TRACE(name);
    const nlohmann::json* item = ItemByPath(items, "docs/" + name);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE((*item)["deleted"].get<bool>());
    EXPECT_EQ((*item)["source"], "journal");
    EXPECT_EQ((*item)["size"].get<uint64_t>(), f->bytes.size());
    const uint64_t sectors = (f->bytes.size() + 511) / 512;
    // The files come back as a single extent at the chosen cluster, with sectors rounded up: 59
    // for 30000 bytes and 4 for 2000.
    EXPECT_EQ((*item)["extents"], nlohmann::json::array({{f->cluster, sectors}}));
  }
  const nlohmann::json* live = ItemByPath(items, "docs/new1.txt");
  ASSERT_NE(live, nullptr);
  // A live file carries no "source" key. Only log-found items have one.
  EXPECT_FALSE(live->contains("source"));

  const fs::path out = tmp / "out";
  fs::create_directories(out);
  // The two --match options pick the two log-found files by name.
  EXPECT_EQ(
      RunCommand("LANG=C '" SALVOR_RUNTIME_DIR "/salvor' recover --to " + Quote(out) +
                 " --match 'old report.bin' --match tiny.bin " + Quote(image) + " >/dev/null 2>&1"),
      0);
  std::map<std::string, std::string> recovered;
  // Files are collected by file name from anywhere under the output, whatever folders recover puts
  // them in.
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file())
      recovered[entry.path().filename().string()] = ReadFile(entry.path());
  EXPECT_EQ(recovered["old report.bin"], big.bytes);
  EXPECT_EQ(recovered["tiny.bin"], small.bytes);
}

// A Windows-made volume whose log still holds a file's first name: Explorer creates
// "New Text Document.txt" and the user renames it, so the record now carries the new name.
TEST(NtfsJournalProgram, WindowsLogGivesEarlierNamesOfRenamedFiles) {
  SALVOR_REQUIRE_CORPUS();
  TempDir tmp;
  const auto image =
      salvor::test::UnpackCorpusImage("public/dfir_ntfs/ntfs_index.raw.gz", tmp.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const auto items = JsonItems(RunSalvor("scan --mode deleted --json " + Quote(*image)));
  std::vector<std::string> journal;
  for (const auto& item : items) {
    // Items with a "source" key are the ones found through the log, and each of them must be
    // marked deleted.
    if (!item.contains("source")) continue;
    EXPECT_TRUE(item["deleted"].get<bool>()) << item["path"];
    journal.push_back(item["path"]);
  }
  std::sort(journal.begin(), journal.end());
  EXPECT_EQ(journal, (std::vector<std::string>{"System Volume Information/New Text Document.txt",
                                               "System Volume Information/tracking.log.tmp",
                                               "test_dir/New Text Document.txt"}));
  // Live files keep their own listing.
  const nlohmann::json* live = ItemByPath(items, "System Volume Information/tracking.log");
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->contains("source"));
}

}  // namespace
