// Recycle-bin restoration on tables built in the test, with info files read from memory.
#include "results/recycle_bin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/texts.h"
#include "carving/catalogue.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// Copies the string's bytes unchanged, so that the byte strings built below can be passed to
// ParseRecycleInfo and returned by the fixture's reader.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}
// Writes the n lowest bytes of v, lowest first, so Le(0x0102, 2) yields the bytes 0x02 then 0x01;
// bits above 8*n are dropped.
std::string Le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// Each char16_t unit becomes two little-endian bytes, so "C:" takes four bytes.
std::string Utf16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += Le(c, 2);
  return out;
}
// Version 1 layout: an 8-byte version 1, an 8-byte size of 100, 8 zero bytes, then the path padded
// with NULs to 520 bytes (260 units); a longer path would be cut at 520 bytes by resize.
std::string InfoV1(const std::u16string& path) {
  std::string text = Utf16(path);
  text.resize(520, '\0');
  return Le(1, 8) + Le(100, 8) + Le(0, 8) + text;
}
// Version 2 carries a 4-byte unit count that includes the closing NUL: for D:\a.txt the count is 8
// + 1 = 9, followed by 16 bytes of text and a 2-byte NUL.
std::string InfoV2(const std::u16string& path) {
  return Le(2, 8) + Le(100, 8) + Le(0, 8) + Le(path.size() + 1, 4) + Utf16(path) + Le(0, 2);
}

// Every expected path keeps the text from the backslash after the drive colon; the drive letter
// and colon are dropped, and the 261-unit name, the lone version byte and the empty input all
// yield no path.
TEST(RecycleInfoTest, BothVersionsAndTheTextSearch) {
  struct Case {
    std::string bytes;
    std::optional<std::u16string> path;
  } cases[] = {
      {InfoV1(u"C:\\Users\\Ann\\plan.docx"), u"\\Users\\Ann\\plan.docx"},
      {InfoV2(u"D:\\a.txt"), u"\\a.txt"},
      // Version 2 whose count runs past the end: searched as text instead.
      {Le(2, 8) + Le(1, 8) + Le(0, 8) + Le(5000, 4) + Utf16(u"E:\\x\\y") + Le(0, 2), u"\\x\\y"},
      // No header at all: the last ":\" of the text.
      {Utf16(u"junk C:\\old D:\\new\\f.bin") + Le(0, 2), u"\\new\\f.bin"},
      {InfoV2(u"C:\\dir\\"), std::nullopt},      // empty name
      {InfoV2(u"no drive here"), std::nullopt},  // no ":\"
      {InfoV2(u"C:\\" + std::u16string(261, u'n')), std::nullopt},
      {std::string(1, '\x02'), std::nullopt},
      {std::string(), std::nullopt},
  };
  // Comparing optionals means a case expecting nullopt fails whenever any path is returned.
  for (const Case& c : cases) EXPECT_EQ(ParseRecycleInfo(Bytes(c.bytes)), c.path);
}

// The expected lists show that "..", "." and empty components are dropped and that spaces around a
// name are trimmed.
TEST(RecycleInfoTest, PathsFromDiskBecomeSafeNames) {
  EXPECT_EQ(RecyclePathComponents(u"\\..\\..\\Users\\.\\ Ann \\\\plan.docx"),
            (std::vector<std::u16string>{u"Users", u"Ann", u"plan.docx"}));
  // The literal is split because "\x01d" would be read as the single hex escape 0x1d; as written,
  // the 0x01 control unit becomes '_' and '/' splits components.
  EXPECT_EQ(RecyclePathComponents(u"C:\\a/b\\c\x01"
                                  u"d"),
            (std::vector<std::u16string>{u"a", u"b", u"c_d"}));
  EXPECT_TRUE(RecyclePathComponents(u"C:\\..\\.\\").empty());
}

class RecycleBinTest : public ::testing::Test {
 protected:
  // The text tables are installed before the catalogue is built; node 5 serves as the root in
  // every test here, and the bin and its per-user folder hang below it.
  void SetUp() override {
    InstallProcessTables(test::EnglishTables());
    BuildCatalogue();
    table_.CreateRootAndLost();
    bin_ = Dir(5, u"$Recycle.Bin");
    user_ = Dir(bin_, u"S-1-5-21-1");
  }

  uint32_t Add(uint32_t parent, std::u16string name, NodeKind kind, uint64_t size = 0,
               uint64_t lba = 0) {
    FileNode node;
    node.parent = parent;
    node.name = std::move(name);
    node.SetKind(kind);
    node.size = size;
    node.start_lba = lba;
    return table_.AddNode(std::move(node), true);
  }
  uint32_t Dir(uint32_t parent, std::u16string name, uint64_t lba = 0) {
    return Add(parent, std::move(name), NodeKind::Dir, 0, lba);
  }
  // Records the bytes under the new node's number so that Reader serves them, and sets the node's
  // size to their length.
  uint32_t Info(uint32_t parent, std::u16string name, const std::string& bytes) {
    const uint32_t n = Add(parent, std::move(name), NodeKind::File, bytes.size());
    infos_[n] = bytes;
    return n;
  }
  // The lambda captures this, so it must not outlive the fixture; a node without recorded bytes
  // reads as nullopt, and limit truncates the returned bytes.
  NodeBytesReader Reader() {
    return [this](const FileNode& node, uint64_t limit) -> std::optional<std::vector<uint8_t>> {
      auto it = infos_.find(node.number);
      if (it == infos_.end()) return std::nullopt;
      return Bytes(it->second.substr(0, limit));
    };
  }
  // The node at a path of names below the root; 0 when absent.
  uint32_t At(std::vector<std::u16string> path) {
    uint32_t current = 5;
    for (const auto& name : path) {
      uint32_t next = 0;
      // Every child is scanned, so the last child with the name wins; c != current skips a node
      // listed among its own children.
      for (uint32_t c : table_.LookupNode(current)->children) {
        const FileNode* child = table_.LookupNode(c);
        if (c != current && child && *child->name == name) next = c;
      }
      if (!next) return 0;
      current = next;
    }
    return current;
  }

  NodeTable table_;
  // Info-file bytes keyed by node number, filled only by Info.
  std::map<uint32_t, std::string> infos_;
  uint32_t bin_ = 0;
  uint32_t user_ = 0;
};

TEST_F(RecycleBinTest, RecycledFilesAndFoldersReturnToBothPlacesAsDeletedItems) {
  const uint32_t data = Add(user_, u"$RAB12CD.docx", NodeKind::File, 3000);
  Info(user_, u"$IAB12CD.docx", InfoV2(u"C:\\Users\\Ann\\plan.docx"));
  const uint32_t folder = Dir(user_, u"$RFOLD01");
  Add(folder, u"inner.txt", NodeKind::File, 70);
  Info(user_, u"$IFOLD01", InfoV1(u"C:\\Work\\Project"));
  Dir(5, u"Work");
  // The original folder exists before the fix, so the restored copy of Project is expected to
  // merge into it, not sit beside it.
  Dir(At({u"Work"}), u"Project");  // the folder exists again: its copy merges into it
  FixRecycleBin(table_, FsType::Ntfs, Reader());

  const std::u16string bin = GetText(u"RecycleBin");
  EXPECT_EQ(*table_.LookupNode(bin_)->name, bin);
  for (const auto& path :
       std::vector<std::vector<std::u16string>>{{bin, u"Users", u"Ann", u"plan.docx"},
                                                {u"Users", u"Ann", u"plan.docx"},
                                                {bin, u"Work", u"Project", u"inner.txt"},
                                                {u"Work", u"Project", u"inner.txt"}}) {
    const uint32_t n = At(path);
    // The failure message narrows each UTF-16 unit to a char, which is enough for these ASCII
    // names.
    ASSERT_NE(n, 0u) << std::string(path.back().begin(), path.back().end());
    EXPECT_EQ(table_.LookupNode(n)->Kind(), NodeKind::DeletedFile);
  }
  EXPECT_EQ(table_.LookupNode(At({u"Users", u"Ann", u"plan.docx"}))->size, 3000u);
  EXPECT_TRUE(table_.LookupNode(data));  // the data item stays where it was
  // Linked again: the renamed folder is not restored a second time.
  const uint32_t before = table_.CountLive();
  FixRecycleBin(table_, FsType::Ntfs, Reader());
  EXPECT_EQ(table_.CountLive(), before);
}

TEST_F(RecycleBinTest, CraftedPathsNeitherClimbOutNorCopyTheBinIntoItself) {
  Add(user_, u"$RESC.txt", NodeKind::File, 10);
  Info(user_, u"$IESC.txt", InfoV2(u"C:\\..\\..\\.\\escaped.txt"));
  const uint32_t loop = Dir(user_, u"$RLOOP");
  Add(loop, u"f.txt", NodeKind::File, 5);
  Info(user_, u"$ILOOP", InfoV2(u"C:\\$RECYCLE.BIN\\S-1-5-21-1\\$RLOOP\\deeper"));
  FixRecycleBin(table_, FsType::Ntfs, Reader());
  EXPECT_NE(At({u"escaped.txt"}), 0u);
  EXPECT_EQ(At({u".."}), 0u);
  EXPECT_EQ(At({u"$RECYCLE.BIN"}), 0u);
  // The info path that points back into $RLOOP must not copy the folder into itself, so it keeps
  // only f.txt.
  EXPECT_EQ(table_.LookupNode(loop)->childCount(), 1u);

  // CopyUnder refuses the source itself and any folder below it.
  EXPECT_FALSE(CopyUnder(table_, loop, loop, u"x"));
  EXPECT_FALSE(CopyUnder(table_, loop, bin_, u"x"));
  EXPECT_FALSE(CopyUnder(table_, 5, 999, u"x"));
  EXPECT_TRUE(CopyUnder(table_, 5, loop, u"copy"));
}

TEST_F(RecycleBinTest, WhichFoldersCount) {
  // A name differing only in case is a recycle folder, one character more is not; FAT16
  // is left alone, and a folder without per-user folders is renamed only.
  NodeTable other;
  other.CreateRootAndLost();
  FileNode extra;
  extra.parent = 5;
  extra.name = u"$RECYCLE.BINX";
  extra.SetKind(NodeKind::Dir);
  other.AddNode(std::move(extra), true);
  FixRecycleBin(other, FsType::Ntfs, Reader());
  // Node 6 is the first node added after the root and lost folders; its name shows the extra
  // character kept it from counting as a recycle folder.
  EXPECT_EQ(*other.LookupNode(6)->name, u"$RECYCLE.BINX");

  FixRecycleBin(table_, FsType::Fat16, Reader());
  EXPECT_EQ(*table_.LookupNode(bin_)->name, u"$Recycle.Bin");
}

// Both candidate folders share the recycled folder's start LBA 4096 and are empty; only their
// creation times, 100 and 200, tell them apart.
TEST_F(RecycleBinTest, FatRecycledFolderFillsTheNewestEmptyOriginalEntry) {
  const uint32_t recycled = Dir(user_, u"$RDIR", 4096);
  Add(recycled, u"a.txt", NodeKind::File, 10);
  const uint32_t docs = Dir(5, u"Docs");
  const uint32_t older = Dir(docs, u"_ld", 4096);
  const uint32_t newer = Dir(docs, u"_ew", 4096);
  table_.LookupNode(older)->created = 100;
  table_.LookupNode(newer)->created = 200;
  MergeRecycleDirs(table_);
  EXPECT_EQ(table_.LookupNode(newer)->childCount(), 1u);
  EXPECT_EQ(table_.LookupNode(older)->childCount(), 0u);
}

TEST_F(RecycleBinTest, KeepFoldersAndSeparateRecycleBin) {
  const uint32_t docs = Dir(5, u"Docs");
  Add(docs, u"keep.txt", NodeKind::File, 1);
  Add(5, u"drop.txt", NodeKind::File, 1);
  Add(user_, u"$RX.txt", NodeKind::File, 7);
  Info(user_, u"$IX.txt", InfoV2(u"C:\\Old\\x.txt"));
  FixRecycleBin(table_, FsType::Ntfs, Reader());

  PartInfo part;
  part.fs_type = FsType::Ntfs;
  // The table moves into the part, and table_ is later reassigned so that At can walk the
  // separated bin and then the kept folders.
  part.nodes = std::make_shared<NodeTable>(std::move(table_));
  auto bin = SeparateRecycleBin(part);
  ASSERT_TRUE(bin);
  table_ = std::move(*bin->nodes);
  const std::u16string name = GetText(u"RecycleBin");
  EXPECT_NE(At({name, u"Old", u"x.txt"}), 0u);
  EXPECT_EQ(At({u"Docs"}), 0u);
  EXPECT_EQ(At({u"Old"}), 0u);

  NodeTable& whole = *part.nodes;
  // A path that matches no folder makes KeepFolders report false.
  EXPECT_FALSE(KeepFolders(whole, {{u"Nowhere"}}, FsType::Ntfs));
  ASSERT_TRUE(KeepFolders(whole, {{u"Docs"}}, FsType::Ntfs));
  // Moving the whole table into table_ lets At check that only Docs and its file were kept.
  table_ = std::move(whole);
  EXPECT_NE(At({u"Docs", u"keep.txt"}), 0u);
  EXPECT_EQ(At({u"drop.txt"}), 0u);
}

}  // namespace
}  // namespace salvor
