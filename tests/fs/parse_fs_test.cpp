// The file-system dispatcher and the extents of carved and rebuilt tables.
#include <gtest/gtest.h>

#include "fs/parse_fs.h"
#include "results/node_table.h"

namespace salvor {
namespace {

TEST(ParseFs, ParsesNothingUnlessTheSettingIsOn) {
  // No settings are loaded here, so ParseFileSys is not "1".
  PartInfo part;
  part.fs_type = FsType::Ntfs;
  DiskHandle handle;
  EXPECT_FALSE(ParsePartFileSystem(part, handle, {}));
  part.fs_type = static_cast<FsType>(99);
  EXPECT_FALSE(ParsePartFileSystem(part, handle, {}));
}

TEST(ParseFs, NodeRunsByTableKind) {
  PartInfo part;
  part.fs_type = FsType::Carved;
  FileNode file;
  file.name = u"a.jpg";
  file.SetKind(NodeKind::File);
  file.start_lba = 777;
  file.size = 1025;
  const uint32_t n = AddNode(part, file, false);
  RunList runs;
  ASSERT_TRUE(GetNodeRuns(part, n, runs));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].start_lba, 777u);
  EXPECT_EQ(runs[0].sectors, 3u);
  EXPECT_FALSE(GetNodeRuns(part, n + 1, runs));

  // Another file system's extent reader is reached through its registration.
  part.fs_type = FsType::Fat32;
  EXPECT_FALSE(GetNodeRuns(part, n, runs));
  RegisterFsParser(FsType::Fat32, {}, [](PartInfo&, FileNode& node, RunList& out) {
    salvor::Run run;
    run.start_lba = node.start_lba;
    run.sectors = 8;
    out.assign(1, run);
    return true;
  });
  ASSERT_TRUE(GetNodeRuns(part, n, runs));
  EXPECT_EQ(runs[0].sectors, 8u);
  RegisterFsParser(FsType::Fat32, {}, {});
  EXPECT_FALSE(GetNodeRuns(part, n, runs));
}

}  // namespace
}  // namespace salvor
