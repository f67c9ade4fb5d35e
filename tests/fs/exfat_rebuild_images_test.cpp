// exFAT volumes whose boot region and allocation table are gone, rebuilt from the directory
// runs a scan finds: a volume written by the real tools and then damaged, the quick-
// formatted camera card of the corpus, and a volume lying past 2 TiB in a sparse image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_rebuild.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using salvor::test::Quote;
using salvor::test::ReadFile;
using salvor::test::RunSalvor;
using test::RunCommand;
using test::Sha256Bytes;
using test::TempDir;
using test::ToolAvailable;
using test::UnchangedGuard;

// Parses one JSON value per line without throwing; lines that fail to parse or are not objects are
// dropped.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object()) lines.push_back(object);
  }
  return lines;
}

// Path -> item of the files listed in the slots of file system `fs` that are not the
// partition's own (a rebuilt volume or copy lists no boot-sector volume in front of it).
std::map<std::string, nlohmann::json> FilesOfSlotsWith(const std::vector<nlohmann::json>& lines,
                                                       const std::string& fsName,
                                                       std::string* slotOut = nullptr) {
  // The first pass maps each partition row's slot to its file system; the second pass keeps file
  // rows whose slot maps to `fsName`.
  std::map<std::string, std::string> slots;  // slot label -> fs
  std::map<std::string, nlohmann::json> files;
  for (const auto& line : lines)
    if (line.value("partition", false)) slots[line["slot"]] = line["fs"];
  for (const auto& line : lines) {
    if (line.value("partition", false) || line.value("kind", "") != "file") continue;
    // operator[] gives an empty string for a slot with no partition row, so such files never match
    // a non-empty name.
    if (slots[line["slot"]] != fsName) continue;
    if (slotOut) *slotOut = line["slot"];
    // If a path repeats, the later row replaces the earlier one; `slotOut` ends with the last
    // matching slot.
    files[line["path"]] = line;
  }
  return files;
}

// A JPEG the carver sizes exactly: SOI, JFIF header, a scan of bytes other than 0xFF, EOI.
std::string Jpeg(size_t bodyBytes, std::mt19937& gen) {
  // The length is given explicitly because the header literal contains NUL bytes.
  std::string j("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  j += std::string("\xFF\xDA\x00\x02", 4);
  // gen() % 255 yields 0..254, never 0xFF, so no marker appears inside the scan. The whole file is
  // bodyBytes + 26 bytes.
  for (size_t i = 0; i < bodyBytes; ++i) j.push_back(static_cast<char>(gen() % 255));
  j += "\xFF\xD9";
  return j;
}

struct MadeFile {
  std::string path;  // relative to the volume's root
  std::string bytes;
};

// A loop device carrying an exfat-fuse mount, both undone when the object goes.
class ExfatMount {
 public:
  // Attaches the image to a free loop device and mounts it. If losetup prints nothing, no mount is
  // tried and ok() stays false.
  ExfatMount(const fs::path& image, const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    FILE* p = ::popen(("losetup -f --show " + Quote(image) + " 2>/dev/null").c_str(), "r");
    if (!p) return;
    char line[256] = {};
    // The device name is cut at the newline that losetup prints after it.
    if (std::fgets(line, sizeof line, p)) loop_ = std::string(line, std::strcspn(line, "\n"));
    ::pclose(p);
    if (loop_.empty()) return;
    ok_ = RunCommand("mount.exfat-fuse " + loop_ + " " + Quote(dir) + " >/dev/null 2>&1") == 0;
  }
  // Unmounts before detaching the loop device, because the device is in use while the mount
  // stands.
  ~ExfatMount() {
    if (ok_) RunCommand("umount " + Quote(dir_));
    if (!loop_.empty()) RunCommand("losetup -d " + loop_);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  std::string loop_;
  bool ok_ = false;
};

// Needs all four tools, root rights for losetup and mount, and a FUSE device node.
bool CanMakeVolumes() {
  for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "truncate"})
    if (!ToolAvailable(tool)) return false;
  return ::geteuid() == 0 && fs::exists("/dev/fuse");
}

// A 64 MiB exFAT volume with 16 KiB clusters, photos in folders two deep, then its main
// and backup boot regions (sectors 0..23) and its allocation table zeroed.
std::vector<MadeFile> MakeDamagedExfat(const TempDir& tmp, const fs::path& image) {
  // Every failure path returns an empty list, and the tests treat an empty list as a failure.
  if (RunCommand("truncate -s 64M " + Quote(image) + " && mkfs.exfat -c 16K " + Quote(image) +
                 " >/dev/null 2>&1") != 0)
    return {};
  // A fixed seed makes the photo sizes and bytes the same on every run.
  std::mt19937 gen(19);
  std::vector<MadeFile> files;
  int n = 0;
  // Seven folders with six photos each make 42 photos; "" puts the last six in the root.
  for (const char* dir :
       {"DCIM/100CAM", "DCIM/101CAM", "Docs/Old", "Docs/New", "Music", "DCIM", ""})
    for (int k = 0; k < 6; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", ++n);
      const std::string path = std::string(dir).empty() ? name : std::string(dir) + "/" + name;
      // Each photo body is 3000..82999 bytes.
      files.push_back({path, Jpeg(3000 + gen() % 80000, gen)});
    }
  files.push_back({"Docs/notes.txt", "not a probe type, found through its folder\n"});
  {
    // The inner scope destroys the mount before the raw writes below, so all file data is on the
    // image first.
    ExfatMount mount(image, tmp / "mnt");
    if (!mount.ok()) return {};
    for (const MadeFile& f : files) {
      const fs::path target = tmp / "mnt" / f.path;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary).write(f.bytes.data(), f.bytes.size());
    }
  }
  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  std::array<uint8_t, 512> boot{};
  io.read(reinterpret_cast<char*>(boot.data()), 512);
  // Both fields are read little-endian from the boot sector.
  const uint32_t fatOffset = boot[0x50] | boot[0x51] << 8 | boot[0x52] << 16 | boot[0x53] << 24;
  const uint32_t fatLength = boot[0x54] | boot[0x55] << 8 | boot[0x56] << 16 | boot[0x57] << 24;
  // The FAT must lie past the 24 sectors about to be zeroed and be at most 4096 sectors long (2
  // MiB of zeros).
  if (fatOffset < 24 || fatLength == 0 || fatLength > 4096) return {};
  const std::string zeros(size_t{fatLength} * 512, '\0');
  io.seekp(0);
  io.write(zeros.data(), 24 * 512);
  io.seekp(std::streamoff{fatOffset} * 512);
  io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  // A failed seek or write leaves the stream in a failed state, and the caller then gets an empty
  // list.
  return io ? files : std::vector<MadeFile>{};
}

TEST(ExfatRebuildImages, DamagedVolumeIsRebuiltInTheModesAUserWouldPick) {
  if (!CanMakeVolumes()) GTEST_SKIP() << "exfatprogs, exfat-fuse or FUSE mounts missing";
  TempDir tmp;
  const fs::path image = tmp / "damaged.img";
  const std::vector<MadeFile> files = MakeDamagedExfat(tmp, image);
  ASSERT_FALSE(files.empty());
  UnchangedGuard unchanged(image);

  // Each mode's scan must list every made file, at its size and not deleted, in an exFAT slot.
  for (const char* mode : {"deep", "formatted", "usb"}) {
    std::string slot;
    const auto listed = FilesOfSlotsWith(
        JsonLines(RunSalvor("scan --json --mode " + std::string(mode) + " " + Quote(image))),
        "exFAT", &slot);
    EXPECT_EQ(listed.size(), files.size()) << mode;
    for (const MadeFile& f : files) {
      const auto it = listed.find(f.path);
      ASSERT_NE(it, listed.end()) << mode << ": " << f.path;
      EXPECT_EQ(it->second["size"].get<uint64_t>(), f.bytes.size()) << f.path;
      EXPECT_FALSE(it->second["deleted"].get<bool>()) << f.path;
    }
  }

  const fs::path out = tmp / "out";
  fs::create_directories(out);
  // Recovers everything from the image to `out`; the command must exit with 0.
  ASSERT_EQ(RunCommand("LANG=C '" SALVOR_RUNTIME_DIR "/salvor' recover --to " + Quote(out) + " " +
                       Quote(image) + " >/dev/null 2>&1"),
            0);
  // The rebuilt slot's folder holds the tree with every file intact.
  fs::path slotDir;
  // The slot folder holding the rebuilt tree is recognised by its DCIM/100CAM subfolder.
  for (const auto& entry : fs::directory_iterator(out / "Recovered"))
    if (fs::exists(entry.path() / "DCIM" / "100CAM")) slotDir = entry.path();
  ASSERT_FALSE(slotDir.empty());
  size_t intact = 0;
  // A file counts as intact only if its recovered bytes equal the bytes that were written.
  for (const MadeFile& f : files) intact += ReadFile(slotDir / f.path) == f.bytes;
  EXPECT_EQ(intact, files.size());
}

TEST(ExfatRebuildImages, QuickFormattedCameraCardListsItsClipsAgain) {
  SALVOR_REQUIRE_CORPUS();
  TempDir tmp;
  const auto image = test::UnpackCorpusImage("generated/video-fragments.img.gz", tmp.path());
  ASSERT_TRUE(image);
  std::ifstream in(*test::CorpusDir() / "generated/video-fragments.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  UnchangedGuard unchanged(*image);

  const auto lines = JsonLines(RunSalvor("scan --json --mode formatted " + Quote(*image)));
  // The clips' names, folders below the lost root folders, sizes and first fragments.
  std::map<std::string, nlohmann::json> byName;
  // Items are keyed by name because their root folders are lost; if a name repeats, the later item
  // wins.
  for (const auto& [path, item] : FilesOfSlotsWith(lines, "exFAT")) byName[item["name"]] = item;
  for (const auto& clip : manifest["files"]) {
    const std::string path = clip["path"];
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string folder = path.substr(0, path.rfind('/'));
    const auto it = byName.find(name);
    ASSERT_NE(it, byName.end()) << path;
    const std::string listed = it->second["path"];
    // Only the clip's last folder is compared. For example, "A/B/c.mp4" must list as a path ending
    // in "/B/c.mp4". Manifest paths therefore need at least two slashes.
    EXPECT_TRUE(listed.ends_with(folder.substr(folder.rfind('/')) + "/" + name)) << listed;
    EXPECT_EQ(it->second["size"].get<uint64_t>(), clip["size"].get<uint64_t>()) << path;
    ASSERT_FALSE(it->second["extents"].empty()) << path;
    // The first extent's first value is in sectors, so it is scaled to bytes to match the
    // manifest's image offset.
    EXPECT_EQ(it->second["extents"][0][0].get<uint64_t>() * 512,
              clip["extents"][0]["image_offset"].get<uint64_t>())
        << path;
  }
}

// The code-231 hits and the sized photo hits that a sector scan of [first, end) gives.
void ScanRegion(DiskHandle& handle, uint64_t first, uint64_t end,
                const std::vector<MadeFile>& photos, std::vector<ExfatDirSummary>& runs,
                std::vector<ExfatFoundFile>& found) {
  // The region is read 2048 sectors (1 MiB) at a time.
  constexpr uint32_t kBlock = 2048;
  std::vector<uint8_t> block(kBlock * 512);
  std::map<std::string, size_t> byStart;
  for (const MadeFile& f : photos)
    if (f.bytes.size() >= 64) byStart[f.bytes.substr(0, 64)] = f.bytes.size();
  bool inRun = false;
  for (uint64_t lba = first; lba < end; lba += kBlock) {
    ReadSectorsOrZero(handle, lba, kBlock, block.data());
    for (uint32_t s = 0; s < kBlock; ++s) {
      const std::span<const uint8_t> sector(block.data() + size_t{s} * 512, 512);
      const auto photo = byStart.find(std::string(sector.begin(), sector.begin() + 64));
      // A sector that starts a photo is recorded with the photo's size and ends any run of entry
      // sectors.
      if (photo != byStart.end()) {
        found.push_back({46, lba + s, static_cast<uint32_t>(photo->second)});
        inRun = false;
        continue;
      }
      const bool entries = IsExfatRootStart(sector) || IsExfatDirEntries(0, sector);
      // Only the first sector of a run starts a size probe, so each run is summarised once.
      if (entries && !inRun) {
        uint32_t length = 0;
        ExfatDirSummary summary;
        const uint64_t at = lba + s;
        // The reader always reads from the run's first sector; lengths are taken in whole sectors.
        const HitByteReader read = [&](uint32_t bytes, std::vector<uint8_t>& out) {
          out.assign(bytes, 0);
          ReadSectorsOrZero(handle, at, bytes / 512, out.data());
          return kHitBytesCopied;
        };
        // Runs whose size is not settled are left out.
        if (ExfatDirRunSize(at, length, read, summary) == kHitSizeKnown) runs.push_back(summary);
      }
      inRun = entries;
    }
  }
}

TEST(ExfatRebuildImages, VolumePastTwoTebibytesIsReadWhereItLies) {
  if (!CanMakeVolumes()) GTEST_SKIP() << "exfatprogs, exfat-fuse or FUSE mounts missing";
  TempDir tmp;
  const fs::path small = tmp / "small.img";
  const std::vector<MadeFile> files = MakeDamagedExfat(tmp, small);
  ASSERT_FALSE(files.empty());
  // The volume starts 1 MiB past 2 TiB and ends the sparse image.
  constexpr uint64_t kStart = (uint64_t{1} << 32) + 2048;
  const fs::path image = tmp / "big.img";
  // truncate sizes the sparse image up to the start, and dd appends the small volume. With
  // conv=sparse, zero blocks are not written.
  ASSERT_EQ(RunCommand("truncate -s " + std::to_string(kStart * 512) + " " + Quote(image) +
                       " && dd if=" + Quote(small) + " of=" + Quote(image) +
                       " bs=1M conv=notrunc,sparse oflag=append status=none"),
            0);
  UnchangedGuard unchanged(image);

  SoftTables tables;
  LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  RegisterFileSystemParsers();

  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image.string())));
  std::vector<ExfatDirSummary> runs;
  std::vector<ExfatFoundFile> found;
  // 64 << 11 sectors is 64 MiB, the whole appended volume.
  ScanRegion(handle, kStart, kStart + (64u << 11), files, runs, found);
  ASSERT_FALSE(runs.empty());
  std::vector<PartInfo> partitions;
  FsParseOptions options;
  options.show_status = false;
  // Rebuilds the volume from the found directory runs and photos; exactly one partition is
  // expected.
  ASSERT_TRUE(GetExfatPartInfo(handle, runs, found, partitions, options));
  ASSERT_EQ(partitions.size(), 1u);
  PartInfo& volume = partitions[0];
  EXPECT_EQ(volume.fs_type, FsType::RebuiltExfat);
  // The start must lie past 2^32 sectors, which a 32-bit sector number could not hold.
  EXPECT_GT(volume.start_lba, uint64_t{1} << 32);

  // Every file by its path, read from where the volume really lies.
  std::map<std::string, uint32_t> numbers;
  NodeTable& table = TableOf(volume);
  // Walks every node number after the root and keeps only files.
  for (uint32_t n = NodeTable::kRoot + 1; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || !node->IsFile()) continue;
    std::u16string path = *node->name;
    uint32_t parent = node->parent;
    // The path is built by prefixing parent names up to the root; the walk stops after 16 levels
    // or at a missing parent.
    for (int depth = 0; parent != NodeTable::kRoot && depth < 16; ++depth) {
      const FileNode* p = table.LookupNode(parent);
      if (!p) break;
      path = *p->name + u"/" + path;
      parent = p->parent;
    }
    // Paths carry no leading slash, matching the relative paths in MadeFile.
    numbers[Utf16ToUtf8(path)] = n;
  }
  size_t intact = 0;
  for (const MadeFile& f : files) {
    const auto it = numbers.find(f.path);
    if (it == numbers.end()) {
      ADD_FAILURE() << f.path << " is missing";
      continue;
    }
    RunList extents;
    ASSERT_TRUE(GetNodeRuns(volume, it->second, extents)) << f.path;
    std::string bytes;
    for (const salvor::Run& r : extents) {
      // Each extent is read whole, so the joined bytes may run past the file's size.
      std::string chunk(r.sectors * 512, '\0');
      ReadSectorsOrZero(handle, r.start_lba, static_cast<uint32_t>(r.sectors), chunk.data());
      bytes += chunk;
    }
    // Trims the cluster slack, or pads with zeros, to the made file's size before hashing.
    bytes.resize(f.bytes.size());
    intact +=
        Sha256Bytes(bytes.data(), bytes.size()) == Sha256Bytes(f.bytes.data(), f.bytes.size());
  }
  EXPECT_EQ(intact, files.size());
  // The device handle and the rebuilt volume's node table are released explicitly.
  Close(handle);
  FreeTable(volume);
}

}  // namespace
}  // namespace salvor
