// Parsing the same volume twice in one process gives the same tree both times: nothing a
// parse remembers (directories already read, known metadata extents) outlives it.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/config.h"
#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/corpus_manifest.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// One test parameter: the base name of the gzipped corpus image and the file-system type its
// partition is parsed as.
struct Volume {
  const char* image;
  FsType fs_type;
};

class ParseTwice : public ::testing::TestWithParam<Volume> {};

// Opens the image as a table partition at start and reads its first sector into boot_sector, where
// NtfsSectorsPerCluster finds the cluster size. It then parses with status output off, closes the
// handle and returns the listed node paths. Each call builds its own PartInfo and handle, so only
// state held elsewhere could carry one parse into the next.
std::map<std::string, uint32_t> ParseOnce(const std::u16string& path, uint64_t start,
                                          uint64_t sectors, FsType fsType) {
  PartInfo part;
  part.device_path = path;
  part.kind = PartKind::TablePartition;
  part.start_lba = start;
  part.sector_count = sectors;
  part.fs_type = fsType;
  DiskHandle handle;
  EXPECT_TRUE(OpenFromPartInfo(handle, part));
  EXPECT_TRUE(ReadSectors(handle, start, 1, part.boot_sector.data()));
  FsParseOptions options;
  options.show_status = false;
  EXPECT_TRUE(ParsePartFileSystem(part, handle, options));
  Close(handle);
  return test::ListNodePaths(part, std::numeric_limits<size_t>::max(), 64);
}

TEST_P(ParseTwice, SecondParseListsTheSameTree) {
  SALVOR_REQUIRE_CORPUS();
  SoftTables tables;
  // Without loaded settings ParsePartFileSystem returns false, so ParseFileSys is set to 1 and
  // installed process-wide before the parsers are registered.
  LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  RegisterFileSystemParsers();
  const std::string name = GetParam().image;
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/" + name + ".img.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  // The manifest beside the image gives the first partition's start and size.
  std::ifstream manifest_file(*test::CorpusDir() / "generated" / (name + ".json"));
  const auto partition = nlohmann::json::parse(manifest_file)["partitions"][0];
  const uint64_t start = partition["start_lba"].get<uint64_t>();
  const uint64_t sectors = partition["sectors"].get<uint64_t>();
  const std::u16string path = Utf8ToUtf16(image->string());

  const auto first = ParseOnce(path, start, sectors, GetParam().fs_type);
  const auto second = ParseOnce(path, start, sectors, GetParam().fs_type);
  // Requiring more than four paths keeps two empty or near-empty listings from passing as equal.
  EXPECT_GT(first.size(), 4u);
  EXPECT_EQ(first, second);
}

INSTANTIATE_TEST_SUITE_P(EveryFileSystem, ParseTwice,
                         ::testing::Values(Volume{"fat16-deleted", FsType::Fat16},
                                           Volume{"fat32-deleted", FsType::Fat32},
                                           Volume{"exfat-deleted", FsType::Exfat},
                                           Volume{"ntfs-deleted", FsType::Ntfs}),
                         [](const auto& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so each '-' in the image name becomes '_'.
                           std::string name = info.param.image;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace salvor
