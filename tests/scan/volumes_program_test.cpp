// `salvor scan` and `salvor recover` on images made here with the real formatting tools, run
// as a user would: volumes whatever drive geometry or record encoding their boot sector
// names, at their own length inside a larger image, behind a damaged primary boot sector,
// and the small partitions of an extended chain; and a too-small image that is told how to
// proceed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// Exit status and the joined stdout and stderr text of one run; status stays -1 when the shell
// cannot be started or the program ends other than by a normal exit.
struct Output {
  int status = -1;
  std::string out;
};

// Runs the built salvor binary through the shell with LANG=C and stderr joined to stdout, so the
// text checks see both streams; `args` is pasted into the command as it is, so callers wrap paths
// with Quote.
Output Salvor(const std::string& args) {
  const std::string cmd = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' " + args + " 2>&1";
  Output r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  // Reads the pipe in 4 KiB pieces until fread returns 0 at end of output.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  // pclose returns a wait status; only a normal exit gives its code, and a death by signal leaves
  // -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Single quotes make a path with spaces, such as the temporary folder's, reach the shell as one
// word.
std::string Quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs a helper tool with all its output thrown away; true only for exit status 0.
bool Sh(const std::string& command) {
  return test::RunCommand(command + " >/dev/null 2>&1") == 0;
}

// The JSON lines of one scan, sorted by their "partition" flag into volume records and item
// records.
struct Listing {
  int status = -1;
  std::vector<nlohmann::json> partitions;
  std::vector<nlohmann::json> items;

  // The first volume record at `start` whose "fs" is not empty, or null when there is none.
  const nlohmann::json* PartitionAt(uint64_t start) const {
    // The slot of files found by their signatures has no file system and starts at 0.
    for (const auto& p : partitions)
      if (p["start"].get<uint64_t>() == start && p["fs"] != "") return &p;
    return nullptr;
  }
  // Items are tied to a volume by equal "slot" values; the first one with exactly `path` is
  // returned, or null.
  const nlohmann::json* Item(const nlohmann::json& partition, const std::string& path) const {
    for (const auto& i : items)
      if (i["slot"] == partition["slot"] && i["path"] == path) return &i;
    return nullptr;
  }
};

// Only lines that parse as JSON objects are kept; parse is called without exceptions, so any plain
// text line the program prints is skipped instead of ending the test.
Listing Scan(const fs::path& image, const std::string& mode = "") {
  const Output run =
      Salvor("scan --json " + (mode.empty() ? "" : "--mode " + mode + " ") + Quote(image));
  Listing out;
  out.status = run.status;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) continue;
    (object.value("partition", false) ? out.partitions : out.items).push_back(object);
  }
  return out;
}

// The SHA-256 of the bytes an item's extents hold, cut to its size.
std::string ExtentHash(const fs::path& image, const nlohmann::json& item) {
  // Each extent is a [first sector, sector count] pair in 512-byte sectors, read straight from the
  // image file.
  std::ifstream in(image, std::ios::binary);
  const uint64_t size = item["size"].get<uint64_t>();
  std::vector<uint8_t> data;
  // An item with no "extents" reads as an empty array, so it yields "short" unless its size is 0.
  for (const auto& extent : item.value("extents", nlohmann::json::array())) {
    const uint64_t lba = extent[0].get<uint64_t>(), sectors = extent[1].get<uint64_t>();
    const size_t at = data.size();
    data.resize(at + sectors * 512);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    in.read(reinterpret_cast<char*>(data.data() + at), static_cast<std::streamsize>(sectors * 512));
    // Stops as soon as enough bytes are gathered: for a size of 70000 and extents of 100 sectors
    // each, the first gives 51200 bytes and the second 102400, so the third is never read.
    if (data.size() >= size) break;
  }
  // The word "short" comes back in place of a hash, so the comparison with payload_hash_ fails and
  // the failure message shows why.
  if (data.size() < size) return "short";
  // Only the first `size` bytes are hashed; the tail of the last sector is left out.
  return test::Sha256Bytes(data.data(), size);
}

// Overwrites one byte of the image in place, keeping its length and every other byte, to damage a
// single boot-sector field.
void Poke(const fs::path& image, uint64_t offset, uint8_t value) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(value));
}

// A file of a few clusters whose bytes differ from sector to sector.
fs::path MakePayload(const fs::path& dir) {
  // 70000 bytes fill 137 sectors, the last one partly, so the payload spans several clusters in
  // every layout below.
  const fs::path path = dir / "payload.bin";
  std::ofstream out(path, std::ios::binary);
  uint32_t x = 0x12345678;
  for (int i = 0; i < 70000; ++i) {
    // Each byte is the top 8 bits of a 32-bit linear congruential state; unsigned arithmetic wraps
    // modulo 2^32, so the sequence is the same on every run.
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 24));
  }
  return path;
}

// Skips the whole test when any formatting or partitioning tool is missing, then writes the
// payload and its hash once for all of the test's cases.
class VolumesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"mkntfs", "ntfscp", "mkfs.fat", "mkfs.exfat", "mcopy", "mdel", "sfdisk", "truncate"})
      if (!test::ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
    payload_ = MakePayload(dir_.path());
    payload_hash_ = test::Sha256File(payload_);
  }

  // An empty file of `bytes`.
  bool Blank(const fs::path& p, uint64_t bytes) {
    // Removing the old file first makes truncate start from an empty sparse file; truncating an
    // existing file would keep its old bytes below the new length.
    fs::remove(p);
    return Sh("truncate -s " + std::to_string(bytes) + " " + Quote(p));
  }
  // `options` carries the geometry, cluster size or partition start; the payload is then copied
  // into the root as payload.bin, the name the NTFS cases look up.
  bool Ntfs(const fs::path& p, uint64_t bytes, const std::string& options) {
    return Blank(p, bytes) && Sh("mkntfs -q -F -Q " + options + " " + Quote(p)) &&
           Sh("ntfscp -f " + Quote(p) + " " + Quote(payload_) + " payload.bin");
  }
  // "::PAYLOAD.BIN" is the root of the image named by -i; the FAT cases look the file up under
  // this upper-case short name.
  bool Fat(const fs::path& p, uint64_t bytes, const std::string& options) {
    return Blank(p, bytes) && Sh("mkfs.fat " + options + " " + Quote(p)) &&
           Sh("mcopy -i " + Quote(p) + " " + Quote(payload_) + " ::PAYLOAD.BIN");
  }
  // A disk of `bytes` with the sfdisk `script`, and `volume` copied in at `lba`.
  bool Partitioned(const fs::path& disk, uint64_t bytes, const std::string& script,
                   const fs::path& volume, uint64_t lba) {
    // Writes a DOS label from the sfdisk `script`, then copies the volume in at sector `lba`;
    // notrunc keeps the table and the disk's length, and sparse skips blocks of zeroes.
    return Blank(disk, bytes) &&
           Sh("printf 'label: dos\\n" + script + "\\n' | sfdisk -q " + Quote(disk)) &&
           Sh("dd if=" + Quote(volume) + " of=" + Quote(disk) +
              " bs=512 seek=" + std::to_string(lba) + " conv=notrunc,sparse status=none");
  }

  test::TempDir dir_;
  fs::path payload_;
  std::string payload_hash_;
};

constexpr uint64_t kMiB = 1024 * 1024;

// Each volume is listed at its start with its own length and file system, its file with
// the bytes written; the volumes behind a damaged primary boot sector are also recovered.
TEST_F(VolumesProgram, ListsEveryVolumeAtItsStartWithItsLengthAndFiles) {
  // Scratch volume for the partitioned cases, formatted on its own and then copied into the disk
  // image.
  const fs::path vol = dir_ / "volume.part";
  // One image to build and what the scan must report for it.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& image)> build;
    // `start` is the volume's first sector and `sectors` the length it must be listed with: the
    // NTFS cases expect one sector fewer than the image or partition holds (131071 of 131072), the
    // FAT and exFAT cases the full count.
    uint64_t start, sectors;
    const char* fs;
    const char* file;  // nullptr: the volume holds none
    // When set, the case also runs `salvor recover` and expects exactly one restored copy with the
    // payload's bytes.
    bool recover;
  } cases[] = {
      {"ntfs, geometry 0/0, whole image",
       [&](const fs::path& i) { return Ntfs(i, 64 * kMiB, "-H 0 -S 0"); }, 0, 131071, "NTFS",
       "payload.bin", true},
      {"ntfs, geometry 63/255, whole image",
       [&](const fs::path& i) { return Ntfs(i, 64 * kMiB, "-H 255 -S 63"); }, 0, 131071, "NTFS",
       "payload.bin", false},
      {"ntfs, 1 KiB clusters (byte 64 is 1)",
       [&](const fs::path& i) { return Ntfs(i, 64 * kMiB, "-c 1024"); }, 0, 131071, "NTFS",
       "payload.bin", false},
      {"ntfs, 512-byte clusters (byte 64 is 2)",
       [&](const fs::path& i) { return Ntfs(i, 64 * kMiB, "-c 512"); }, 0, 131071, "NTFS",
       "payload.bin", false},
      {"ntfs, geometry 0/0, partitioned",
       [&](const fs::path& i) {
         // -p 2048 writes the partition's start into the boot sector; the partition is 122880
         // sectors (60 MiB) at sector 2048 of an 80 MiB disk, so the volume is expected at 2048
         // with 122879 sectors.
         return Ntfs(vol, 60 * kMiB, "-H 0 -S 0 -p 2048") &&
                Partitioned(i, 80 * kMiB, "start=2048, size=122880, type=7", vol, 2048);
       },
       2048, 122879, "NTFS", "payload.bin", false},
      {"ntfs, geometry 63/255, partitioned",
       [&](const fs::path& i) {
         return Ntfs(vol, 60 * kMiB, "-H 255 -S 63 -p 2048") &&
                Partitioned(i, 80 * kMiB, "start=2048, size=122880, type=7", vol, 2048);
       },
       2048, 122879, "NTFS", "payload.bin", false},
      {"ntfs of 12,032 sectors in an 8 MiB image",
       [&](const fs::path& i) {
         // A volume of 12032 sectors (5.875 MiB) grown to 8 MiB afterwards, so the scan must
         // report the volume's own length and not the image's 16384 sectors.
         return Ntfs(i, 12032 * 512, "") && Sh("truncate -s 8M " + Quote(i));
       },
       0, 12031, "NTFS", "payload.bin", false},
      {"fat16 of 12,032 sectors in an 8 MiB image",
       [&](const fs::path& i) {
         // Unlike NTFS, the FAT16 volume is expected with all 12032 of its sectors.
         return Fat(i, 12032 * 512, "-F 16 -s 2") && Sh("truncate -s 8M " + Quote(i));
       },
       0, 12032, "FAT16", "PAYLOAD.BIN", false},
      {"ntfs, sectors per cluster damaged, backup at the end",
       [&](const fs::path& i) {
         if (!Ntfs(i, 64 * kMiB, "")) return false;
         // Byte 13 of the primary boot sector is set to 3; the volume must still be found at 0
         // with its full length and file.
         Poke(i, 13, 3);
         return true;
       },
       0, 131071, "NTFS", "payload.bin", true},
      {"ntfs, clusters per record damaged, backup at the end",
       [&](const fs::path& i) {
         if (!Ntfs(i, 64 * kMiB, "")) return false;
         // Byte 64 is the field the case name calls clusters per record; setting it to 0 damages
         // only the primary boot sector.
         Poke(i, 64, 0);
         return true;
       },
       0, 131071, "NTFS", "payload.bin", true},
      {"ntfs partition, clusters per record damaged",
       [&](const fs::path& i) {
         if (!Ntfs(vol, 60 * kMiB, "-p 2048") ||
             !Partitioned(i, 80 * kMiB, "start=2048, size=122880, type=7", vol, 2048))
           return false;
         // The same field in the partition's boot sector: sector 2048 begins at byte 1048576, so
         // the byte poked is 1048640.
         Poke(i, 2048 * 512 + 64, 0);
         return true;
       },
       2048, 122879, "NTFS", "payload.bin", true},
      {"fat32, sectors per cluster damaged, backup at sector 6",
       [&](const fs::path& i) {
         if (!Fat(i, 64 * kMiB, "-F 32 -s 1")) return false;
         // Byte 13 set to 0; the case expects the volume to be listed at 0 with all 131072 sectors
         // and its file.
         Poke(i, 13, 0);
         return true;
       },
       0, 131072, "FAT32", "PAYLOAD.BIN", true},
      {"exfat, sectors per cluster damaged, backup region at sector 12",
       [&](const fs::path& i) {
         if (!Blank(i, 64 * kMiB) || !Sh("mkfs.exfat -L Backup " + Quote(i))) return false;
         // Byte 109 is set to 0x20; this case has no file, so only the volume's start, file system
         // and length are checked.
         Poke(i, 109, 0x20);
         return true;
       },
       0, 131072, "exFAT", nullptr, false},
  };
  // Every case rebuilds the same image path; Blank removes the previous case's image first.
  const fs::path image = dir_ / "case.img";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.build(image));
    test::UnchangedGuard unchanged(image);
    const Listing listing = Scan(image);
    ASSERT_EQ(listing.status, 0);
    const nlohmann::json* part = listing.PartitionAt(c.start);
    ASSERT_NE(part, nullptr) << "no volume at " << c.start;
    EXPECT_EQ((*part)["fs"], c.fs);
    EXPECT_EQ((*part)["sectors"].get<uint64_t>(), c.sectors);
    // Cases without a file stop after the volume checks.
    if (!c.file) continue;
    const nlohmann::json* item = listing.Item(*part, c.file);
    ASSERT_NE(item, nullptr) << c.file << " not listed";
    EXPECT_FALSE((*item)["deleted"].get<bool>());
    // The extents listed for the file must hold exactly the payload's bytes, read from the image
    // itself.
    EXPECT_EQ(ExtentHash(image, *item), payload_hash_);
    if (!c.recover) continue;
    const fs::path to = dir_ / "recovered";
    // Emptied for each case so that only this case's recovered files are counted.
    fs::remove_all(to);
    fs::create_directory(to);
    ASSERT_EQ(
        Salvor("recover --to " + Quote(to) + " --match " + c.file + " " + Quote(image)).status, 0);
    int copies = 0;
    // The restored file may sit in subfolders, so the whole tree is searched and each file of the
    // original name must match the payload.
    for (const auto& entry : fs::recursive_directory_iterator(to)) {
      if (!entry.is_regular_file() || entry.path().filename() != c.file) continue;
      ++copies;
      EXPECT_EQ(test::Sha256File(entry.path()), payload_hash_);
    }
    EXPECT_EQ(copies, 1);
  }
}

// Six FAT16 partitions of 16 MiB, each below the region threshold, behind an extended
// chain: all six are listed in the deleted-file and the lost-partition scans with their
// live and deleted files.
TEST_F(VolumesProgram, ListsSixSmallPartitionsOfAnExtendedChain) {
  const fs::path image = dir_ / "six.img";
  const fs::path vol = dir_ / "volume.part";
  const fs::path gone = dir_ / "gone.txt";
  // A small file to copy into each volume and then delete, so that every volume holds a deleted
  // entry.
  std::ofstream(gone) << "gone\n";
  ASSERT_TRUE(Blank(image, 128 * kMiB));
  // A type 5 extended partition at sector 2048 holding six logical 16 MiB partitions of type 6.
  ASSERT_TRUE(Sh("printf 'label: dos\\nstart=2048, type=5\\n" + std::string("size=16M, type=6\\n") +
                 "size=16M, type=6\\nsize=16M, type=6\\n" +
                 "size=16M, type=6\\nsize=16M, type=6\\nsize=16M, type=6\\n' | sfdisk -q " +
                 Quote(image)));
  // Where sfdisk put the logical partitions: each 1 MiB behind its EBR.
  std::vector<uint64_t> starts;
  // Each logical partition is 32768 sectors and sits 2048 sectors behind its EBR, so the EBRs are
  // 34816 sectors apart: the starts are 4096, 38912, 73728 and so on.
  for (uint64_t ebr = 2048, n = 0; n < 6; ++n, ebr += 34816) starts.push_back(ebr + 2048);
  for (size_t n = 0; n < starts.size(); ++n) {
    const std::string k = std::to_string(n + 1);
    ASSERT_TRUE(Fat(vol, 16 * kMiB, "-F 16 -n PART" + k));
    // GONEk.TXT is copied in and then deleted, leaving a deleted directory entry in volume k.
    ASSERT_TRUE(Sh("mcopy -i " + Quote(vol) + " " + Quote(gone) + " ::GONE" + k + ".TXT") &&
                Sh("mdel -i " + Quote(vol) + " ::GONE" + k + ".TXT"));
    ASSERT_TRUE(Sh("dd if=" + Quote(vol) + " of=" + Quote(image) + " bs=512 seek=" +
                   std::to_string(starts[n]) + " conv=notrunc,sparse status=none"));
  }
  // Checks the computed layout against sfdisk's own dump: a partition must start at the sixth
  // computed start, or every later check would look in the wrong place.
  ASSERT_TRUE(
      Sh("sfdisk -d " + Quote(image) + " | grep -Eq 'start= *" + std::to_string(starts[5]) + ",'"));
  test::UnchangedGuard unchanged(image);
  // Both scan modes run on the same image, which must stay unchanged through them.
  for (const char* mode : {"deleted", "lost-partition"}) {
    SCOPED_TRACE(mode);
    const Listing listing = Scan(image, mode);
    ASSERT_EQ(listing.status, 0);
    for (size_t n = 0; n < starts.size(); ++n) {
      SCOPED_TRACE(starts[n]);
      const nlohmann::json* part = listing.PartitionAt(starts[n]);
      ASSERT_NE(part, nullptr);
      EXPECT_EQ((*part)["fs"], "FAT16");
      // 16 MiB is 32768 sectors of 512 bytes.
      EXPECT_EQ((*part)["sectors"].get<uint64_t>(), 32768u);
      // Live and deleted files may be listed in one slot or in two at the same start.
      bool live = false, deleted = false;
      for (const auto& p : listing.partitions) {
        if (p["start"].get<uint64_t>() != starts[n]) continue;
        if (const auto* item = listing.Item(p, "PAYLOAD.BIN")) {
          live = true;
          EXPECT_EQ(ExtentHash(image, *item), payload_hash_);
        }
        // A deleted FAT entry loses the first character of its name, so only the tail "ONEk.TXT"
        // is matched, with k the volume's number.
        for (const auto& i : listing.items)
          if (i["slot"] == p["slot"] && i["deleted"].get<bool>() &&
              i["path"].get<std::string>().ends_with("ONE" + std::to_string(n + 1) + ".TXT"))
            deleted = true;
      }
      EXPECT_TRUE(live);
      EXPECT_TRUE(deleted);
    }
  }
  // The table walk keeps them too.
  const Output table = Salvor("partitions --json " + Quote(image));
  std::istringstream lines(table.out);
  int kept = 0;
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("role", "") == "partition" && entry.value("kept", false))
      ++kept;
  }
  EXPECT_EQ(kept, 6);
}

// An image below 8 MiB is refused, and both the refusal and the help say how to proceed;
// the copy padded as advised is scanned.
TEST_F(VolumesProgram, TooSmallImageIsToldHowToProceed) {
  // A 7 MiB FAT16 image, 1 MiB below the size the scan accepts.
  const fs::path image = dir_ / "small.img";
  ASSERT_TRUE(Fat(image, 7 * kMiB, "-F 16 -s 1"));
  {
    test::UnchangedGuard unchanged(image);
    const Output refused = Salvor("scan " + Quote(image));
    EXPECT_NE(refused.status, 0);
    // The refusal must name both the limit and the truncate command that pads the image.
    EXPECT_NE(refused.out.find("8 MB"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("truncate -s 8M"), std::string::npos) << refused.out;
  }
  const Output help = Salvor("scan --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("truncate -s 8M"), std::string::npos) << help.out;

  const fs::path copy = dir_ / "copy.img";
  // Padding a copy leaves the refused image as it was.
  fs::copy_file(image, copy);
  ASSERT_TRUE(Sh("truncate -s 8M " + Quote(copy)));
  test::UnchangedGuard unchanged(copy);
  const Listing listing = Scan(copy);
  ASSERT_EQ(listing.status, 0);
  const nlohmann::json* part = listing.PartitionAt(0);
  ASSERT_NE(part, nullptr);
  // The volume keeps its own 14336 sectors (7 MiB), not the 16384 of the padded copy, and its file
  // is still found.
  EXPECT_EQ((*part)["sectors"].get<uint64_t>(), 7 * kMiB / 512);
  EXPECT_NE(listing.Item(*part, "PAYLOAD.BIN"), nullptr);
}

}  // namespace
}  // namespace salvor
