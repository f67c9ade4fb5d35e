// End to end on the shared corpus: every deleted file of the undelete images comes back
// with the manifest's content, name and folder, and the image stays unchanged. Known
// limits are counted and printed, not hidden: a deleted FAT entry with only an 8.3 name
// has lost its first character, and a deleted fragmented FAT or exFAT file cannot be
// followed from its entry alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/parse_fs.h"
#include "platform/platform.h"
#include "recover/output_names.h"
#include "recover/recover_fixture.h"
#include "recover/recovery_writer.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

FsType FsTypeOf(const std::string& name) {
  if (name == "fat16") return FsType::Fat16;
  if (name == "fat32") return FsType::Fat32;
  if (name == "exfat") return FsType::Exfat;
  if (name == "ntfs") return FsType::Ntfs;
  return FsType::None;
}

// Checks the deleted files of every slot; answers how many.
uint32_t CheckDeletedFiles(ResultSet& results) {
  uint32_t chosen = 0;
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < results.SlotCount(); ++slot) {
    std::vector<uint32_t> stack = {NodeTable::kRoot};
    while (!stack.empty()) {
      const uint32_t number = stack.back();
      stack.pop_back();
      for (uint32_t child : results.Children(NodeRef::Slot(slot, number), false)) {
        if (child == number) continue;
        auto node = results.GetNode(NodeRef::Slot(slot, child));
        if (!node) continue;
        if (node->IsDir()) {
          stack.push_back(child);
        } else if (node->IsDeleted()) {
          results.ToggleCheck(NodeRef::Slot(slot, child));
          ++chosen;
        }
      }
    }
  }
  return chosen;
}

// The recovered file for a manifest path below `slot_folder`: each component as the
// writer makes it safe; with `lost_first`, any first character of the name.
std::optional<fs::path> RecoveredFile(const fs::path& slot_folder, const std::string& path,
                                      bool lost_first) {
  fs::path where = slot_folder;
  std::vector<std::u16string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    parts.push_back(SafeComponent(Utf8ToUtf16(path.substr(start, slash - start))));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A deleted folder with only an 8.3 name has lost its first character as well.
  std::error_code ec;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    fs::path next = where / platform::ToNativePath(parts[i]);
    if (!fs::is_directory(next) && lost_first) {
      for (const auto& entry : fs::directory_iterator(where, ec)) {
        const std::u16string found = platform::FromNativePath(entry.path().filename().string());
        if (entry.is_directory() && found.size() == parts[i].size() &&
            found.substr(1) == parts[i].substr(1))
          next = entry.path();
      }
    }
    where = next;
  }
  const std::u16string name = parts.back();
  if (!lost_first) {
    const fs::path file = where / platform::ToNativePath(name);
    return fs::is_regular_file(file) ? std::optional<fs::path>(file) : std::nullopt;
  }
  for (const auto& entry : fs::directory_iterator(where, ec)) {
    const std::u16string found = platform::FromNativePath(entry.path().filename().string());
    if (found.size() == name.size() && found.substr(1) == name.substr(1)) return entry.path();
  }
  return std::nullopt;
}

struct Recall {
  int deleted = 0;
  int back = 0;        // byte-identical, with name and path
  int lost_first = 0;  // of those, with the first character of an 8.3 name lost
  int fragmented = 0;  // deleted fragmented FAT/exFAT files not back
  std::vector<std::string> missing;
};

void RecoverImage(const std::string& name) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir tmp;
  const auto image = test::UnpackCorpusImage("generated/" + name + ".img.gz", tmp.path());
  ASSERT_TRUE(image) << name;
  std::ifstream manifest_file(*test::CorpusDir() / "generated" / (name + ".json"));
  const auto manifest = nlohmann::json::parse(manifest_file);
  test::UnchangedGuard unchanged(*image);
  test::InstallRecoverTables();
  test::RecordingHost host;
  InstallHost(&host);
  RegisterFileSystemParsers();

  const std::u16string image_path = platform::FromNativePath(image->string());
  PartInfo device;
  device.device_path = device.description = image_path;
  device.kind = PartKind::Image;
  device.sector_count = device.device_sectors = fs::file_size(*image) / 512;

  const auto& partition = manifest["partitions"][0];
  PartInfo part;
  part.device_path = image_path;
  part.kind = PartKind::TablePartition;
  part.start_lba = partition["start_lba"].get<uint64_t>();
  part.sector_count = partition["sectors"].get<uint64_t>();
  part.fs_type = FsTypeOf(partition["fs"].get<std::string>());
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, part));
  ASSERT_TRUE(ReadSectors(handle, part.start_lba, 1, part.boot_sector.data()));
  ASSERT_TRUE(ParsePartFileSystem(part, handle, FsParseOptions{})) << name;
  Close(handle);
  ResultSet results;
  results.SetDevice(device);
  ASSERT_TRUE(results.AddPartition(std::move(part), false));
  ASSERT_GT(CheckDeletedFiles(results), 0u);

  const fs::path out = tmp / "out";
  fs::create_directory(out);
  RecoveryWriter writer;
  const CopyOutcome outcome =
      writer.RecoverSelectedTo(results, {platform::FromNativePath(out.string()), 1, 1, false});
  EXPECT_TRUE(outcome.finished);
  std::vector<fs::path> slots;
  for (const auto& entry : fs::directory_iterator(out / "Recovered")) slots.push_back(entry.path());
  ASSERT_EQ(slots.size(), 1u);

  Recall recall;
  for (const auto& file : manifest["files"]) {
    if (file["state"] != "deleted") continue;
    ++recall.deleted;
    const std::string path = file["path"];
    const bool lost_first = file.value("notes", "").find("first character") != std::string::npos;
    const auto found = RecoveredFile(slots[0], path, lost_first);
    if (found && test::Sha256File(*found) == file["sha256"].get<std::string>()) {
      ++recall.back;
      recall.lost_first += lost_first;
      continue;
    }
    const bool fragmented_fat = file.value("fragmented", false) && part.fs_type != FsType::Ntfs;
    if (fragmented_fat) {
      ++recall.fragmented;
      continue;
    }
    recall.missing.push_back(path + (found ? " (content differs)" : " (not found)"));
  }
  std::printf(
      "RECALL %s: %d/%d deleted files back byte-identical with name and path "
      "(%d of them with the first character of an 8.3 name lost); %d fragmented "
      "FAT/exFAT not back\n",
      name.c_str(), recall.back, recall.deleted, recall.lost_first, recall.fragmented);
  EXPECT_TRUE(recall.missing.empty()) << name << ": " << ::testing::PrintToString(recall.missing);
  InstallHost(nullptr);
}

TEST(RecoverCorpusTest, Fat32Deleted) {
  RecoverImage("fat32-deleted");
}
TEST(RecoverCorpusTest, Fat16Deleted) {
  RecoverImage("fat16-deleted");
}
TEST(RecoverCorpusTest, ExfatDeleted) {
  RecoverImage("exfat-deleted");
}
TEST(RecoverCorpusTest, NtfsDeleted) {
  RecoverImage("ntfs-deleted");
}

}  // namespace
}  // namespace salvor
