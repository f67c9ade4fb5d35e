// The path of a folder target below the root of the volume that holds it.
#include "scan/target_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace salvor {
namespace {

TEST(TargetFolderTest, PathBelowTheMountPointSplitAtSlashes) {
  test::TempDir tmp;
  const auto folder = tmp.path() / "Docs" / "Sub dir";
  std::filesystem::create_directories(folder);
  const auto mount = platform::MountOfPath(Utf8ToUtf16(folder.string()));
  ASSERT_TRUE(mount);
  // The path runs down into "Sub dir", up through ".." and back into "Sub dir", so the names must
  // come out with the ".." resolved: "Docs" then "Sub dir" as the last two, never "..".
  const auto names = FolderPathOnVolume(Utf8ToUtf16((folder / ".." / "Sub dir").string()));
  ASSERT_TRUE(names);
  ASSERT_GE(names->size(), 2u);
  EXPECT_EQ(names->back(), u"Sub dir");
  EXPECT_EQ((*names)[names->size() - 2], u"Docs");
  // Joining every name onto the mount point has to land on the very folder, which shows the names
  // start directly below the volume root.
  std::filesystem::path rebuilt(mount->mount_point);
  for (const auto& name : *names) rebuilt /= Utf16ToUtf8(name);
  EXPECT_TRUE(std::filesystem::equivalent(rebuilt, folder));
  // A path that does not exist yields no names at all.
  EXPECT_FALSE(FolderPathOnVolume(u"/no/such/folder/here"));
}

}  // namespace
}  // namespace salvor
