// `salvor scan --mode recycle` and `salvor recover --mode recycle` on volumes whose
// recycle bins were written by the file systems' own tools (NTFS through ntfs-3g, FAT32
// through mtools, exFAT through exfat-fuse), with info files of both versions, a recycled
// folder, and crafted info files whose paths climb out with ".." or point into the bin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using salvor::test::JsonItems;
using salvor::test::Quote;
using salvor::test::RunCommand;
using salvor::test::RunSalvor;
using salvor::test::TempDir;
using salvor::test::ToolAvailable;
using salvor::test::UnchangedGuard;
using salvor::test::WriteFile;

std::set<std::string> FilePaths(const std::vector<nlohmann::json>& items) {
  std::set<std::string> paths;
  for (const auto& item : items)
    if (item["kind"] == "file") paths.insert(item["path"].get<std::string>());
  return paths;
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string Le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Version 1: header, then 260 UTF-16 units with the path and NUL padding.
std::string InfoV1(const std::string& path, uint64_t size) {
  std::string text = Utf16(path);
  text.resize(520, '\0');
  return Le(1, 8) + Le(size, 8) + Le(0x01D9000000000000ull, 8) + text;
}

// Version 2: header, the unit count with the NUL, then the path.
std::string InfoV2(const std::string& path, uint64_t size) {
  return Le(2, 8) + Le(size, 8) + Le(0x01D9000000000000ull, 8) + Le(path.size() + 1, 4) +
         Utf16(path) + std::string(2, '\0');
}

const std::string kPlan = std::string(3000, 'p');
const std::string kNote = std::string(1500, 'n');
const std::string kInner = std::string(2500, 'i');
const std::string kEscape = std::string(1200, 'e');
const std::string kInto = std::string(900, 'b');

// The bin's content, written into a mounted or mtools-reachable volume by `put` (relative
// path, bytes) and `mkdir` (relative path).
void FillRecycleBin(const std::function<void(const std::string&, const std::string&)>& put,
                    const std::function<void(const std::string&)>& mkdir) {
  const std::string user = "$RECYCLE.BIN/S-1-5-21-1000";
  mkdir("$RECYCLE.BIN");
  mkdir(user);
  mkdir("Docs");
  put("Docs/live.txt", std::string(700, 'l'));
  // A file recycled from \Users\Ann\Documents\plan.docx, version 2.
  put(user + "/$RAB12CD.docx", kPlan);
  put(user + "/$IAB12CD.docx", InfoV2("C:\\Users\\Ann\\Documents\\plan.docx", kPlan.size()));
  // A file recycled from \Docs\note.txt, version 1.
  put(user + "/$R9QZ1XY.txt", kNote);
  put(user + "/$I9QZ1XY.txt", InfoV1("C:\\Docs\\note.txt", kNote.size()));
  // A recycled folder \Work\Project with one file.
  mkdir(user + "/$RFOLD01");
  put(user + "/$RFOLD01/inner.txt", kInner);
  put(user + "/$IFOLD01", InfoV2("C:\\Work\\Project", 0));
  // Crafted: a path that climbs out, and one that points into the bin itself.
  put(user + "/$RESC001.txt", kEscape);
  put(user + "/$IESC001.txt", InfoV2("C:\\..\\..\\..\\tmp\\.\\escaped.txt", kEscape.size()));
  put(user + "/$RINTO01.txt", kInto);
  put(user + "/$IINTO01.txt",
      InfoV2("C:\\$Recycle.Bin\\S-1-5-21-1000\\$RINTO01.txt\\x.txt", kInto.size()));
}

class FuseMount {
 public:
  FuseMount(const std::string& command, const fs::path& image, const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    ok_ = RunCommand(command + " " + Quote(image) + " " + Quote(dir) + " >/dev/null 2>&1") == 0;
  }
  ~FuseMount() {
    if (ok_) RunCommand("umount " + Quote(dir_));
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// exfat-fuse wants a block device: the image goes through a loop device for the mount.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    std::FILE* p = ::popen(("losetup -f --show " + Quote(image) + " 2>/dev/null").c_str(), "r");
    if (!p) return;
    std::array<char, 256> buf{};
    if (std::fgets(buf.data(), buf.size(), p)) path_ = buf.data();
    ::pclose(p);
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
  }
  ~LoopDevice() {
    if (!path_.empty()) RunCommand("losetup -d " + Quote(path_));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool FillMounted(const std::string& mounter, const fs::path& image, const fs::path& dir,
                 bool viaLoop = false) {
  std::optional<LoopDevice> loop;
  if (viaLoop) {
    loop.emplace(image);
    if (loop->path().empty()) return false;
  }
  FuseMount mount(mounter, viaLoop ? fs::path(loop->path()) : image, dir);
  if (!mount.ok()) return false;
  FillRecycleBin([&](const std::string& p, const std::string& b) { WriteFile(dir / p, b); },
                 [&](const std::string& p) { fs::create_directories(dir / p); });
  ::sync();
  return true;
}

bool FillWithMtools(const fs::path& image, const fs::path& scratch) {
  bool ok = true;
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  FillRecycleBin(
      [&](const std::string& p, const std::string& b) {
        WriteFile(scratch, b);
        ok &= RunCommand(env + "mcopy -o -i " + Quote(image) + " " + Quote(scratch) + " " +
                         Quote("::/" + p) + " >/dev/null 2>&1") == 0;
      },
      [&](const std::string& p) {
        ok &= RunCommand(env + "mmd -i " + Quote(image) + " " + Quote("::/" + p) +
                         " >/dev/null 2>&1") == 0;
      });
  return ok;
}

struct Volume {
  const char* name;
  std::vector<const char*> tools;
  bool fuse;
  std::function<bool(const TempDir&, const fs::path&)> make;
};

std::vector<Volume> Volumes() {
  return {
      {"ntfs",
       {"mkntfs", "ntfs-3g"},
       true,
       [](const TempDir& tmp, const fs::path& image) {
         return RunCommand("truncate -s 16M " + Quote(image) + " && mkntfs -q -F -Q " +
                           Quote(image) + " >/dev/null 2>&1") == 0 &&
                FillMounted("ntfs-3g", image, tmp / "mnt");
       }},
      {"fat32",
       {"mkfs.fat", "mcopy", "mmd"},
       false,
       [](const TempDir& tmp, const fs::path& image) {
         return RunCommand("truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 " +
                           Quote(image) + " >/dev/null 2>&1") == 0 &&
                FillWithMtools(image, tmp / "piece");
       }},
      {"exfat",
       {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
       true,
       [](const TempDir& tmp, const fs::path& image) {
         return RunCommand("truncate -s 16M " + Quote(image) + " && mkfs.exfat " + Quote(image) +
                           " >/dev/null 2>&1") == 0 &&
                FillMounted("mount.exfat-fuse", image, tmp / "mnt", true);
       }},
  };
}

TEST(RecycleBinProgram, RecycledItemsAppearAtTheirOriginalPathsOnEveryFileSystem) {
  for (const Volume& volume : Volumes()) {
    SCOPED_TRACE(volume.name);
    bool tools = true;
    for (const char* tool : volume.tools) tools &= ToolAvailable(tool);
    if (!tools || (volume.fuse && (::geteuid() != 0 || !fs::exists("/dev/fuse")))) {
      std::printf("[  SKIPPED ] %s: tools or FUSE missing\n", volume.name);
      continue;
    }
    TempDir tmp;
    const fs::path image = tmp / "volume.img";
    ASSERT_TRUE(volume.make(tmp, image));
    UnchangedGuard unchanged(image);

    int status = -1;
    const auto items = JsonItems(RunSalvor("scan --mode recycle --json " + Quote(image), &status));
    EXPECT_EQ(status, 0);
    const std::set<std::string> files = FilePaths(items);
    // Along the original path inside the bin, under the original names, as deleted files.
    for (const char* path :
         {"Recycle Bin/Users/Ann/Documents/plan.docx", "Recycle Bin/Docs/note.txt",
          "Recycle Bin/Work/Project/inner.txt", "Recycle Bin/tmp/escaped.txt"})
      EXPECT_TRUE(files.count(path)) << path;
    for (const auto& item : items) {
      const std::string path = item["path"];
      if (path == "Recycle Bin/Users/Ann/Documents/plan.docx") {
        EXPECT_EQ(item["size"], kPlan.size());
        EXPECT_TRUE(item["deleted"].get<bool>());
      }
      // ".." never survives into a path, and the bin is never copied into itself.
      EXPECT_EQ(path.find(".."), std::string::npos) << path;
      EXPECT_EQ(path.find("x.txt"), std::string::npos) << path;
    }
    // The live files outside the bin are not part of the listing.
    EXPECT_FALSE(files.count("Docs/live.txt"));

    // Recovery of the listing writes inside the chosen folder only, with the data intact.
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    RunSalvor("recover --mode recycle --filter name=plan --to " + Quote(out) + " " + Quote(image),
              &status);
    EXPECT_EQ(status, 0);
    size_t recovered = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      if (!entry.is_regular_file() || entry.path().filename() != "plan.docx") continue;
      EXPECT_EQ(entry.path().string().rfind(out.string(), 0), 0u) << entry.path();
      std::ifstream in(entry.path(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPlan);
      ++recovered;
    }
    EXPECT_GE(recovered, 1u);
    EXPECT_FALSE(fs::exists(tmp / "escaped.txt"));
  }
}

}  // namespace
