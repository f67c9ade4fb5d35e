/*
 * Checks NodeTable's number-to-slot mapping and its basic operations. Nodes live in blocks of
 * growing size addressed by number. AddNode stores a node at its number, or at the next free one
 * for number 0, and can link it into its parent. LookupNode reads empty, hidden, nameless and
 * stale slots as absent. Further tests cover file counting up the ancestors, walks that end on
 * parent loops, type codes from the catalogue, renumbering with MoveNode, deep copies, and the
 * PartInfo wrappers that reach a table through a pointer.
 */
#include "results/node_table.h"

#include <gtest/gtest.h>

#include "carving/catalogue.h"
#include "tree_check.h"

namespace salvor {
namespace {

using test::MakeNode;

TEST(NodeSlots, NumbersMapToBlocksAndSlots) {
  struct Case {
    uint64_t number;
    bool mapped;
    uint32_t block;
    uint32_t index;
  };
  // Block 0 holds numbers 0 to 1,999, block 1 the next 8,000 and block 2 the next 40,000; from
  // block 3 on, each block holds 100,000. So block 22 starts at 50,000 + 19 x 100,000 = 1,950,000,
  // and 2,000,000 is its index 50,000, the last mapped number.
  const Case cases[] = {
      {0, true, 0, 0},
      {1'999, true, 0, 1'999},
      {2'000, true, 1, 0},
      {9'999, true, 1, 7'999},
      {10'000, true, 2, 0},
      {49'999, true, 2, 39'999},
      {50'000, true, 3, 0},
      {149'999, true, 3, 99'999},
      {150'000, true, 4, 0},
      {1'999'999, true, 22, 49'999},
      {2'000'000, true, 22, 50'000},
      {2'000'001, false, 0, 0},
      {uint64_t{1} << 40, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const auto slot = NodeSlotOf(c.number);
    ASSERT_EQ(slot.has_value(), c.mapped);
    if (!c.mapped) continue;
    EXPECT_EQ(slot->block, c.block);
    EXPECT_EQ(slot->index, c.index);
    // Every mapped index must fall inside its block's size.
    EXPECT_LT(slot->index, NodeBlockSize(slot->block));
  }
  EXPECT_EQ(NodeBlockSize(0), 2'000u);
  EXPECT_EQ(NodeBlockSize(1), 8'000u);
  EXPECT_EQ(NodeBlockSize(2), 40'000u);
  EXPECT_EQ(NodeBlockSize(22), 100'000u);
  // A block number past the table has size zero.
  EXPECT_EQ(NodeBlockSize(64), 0u);
}

TEST(NodeTable, InsertsAtBlockEdgesAndAllocatesOnlyTheirBlocks) {
  NodeTable table;
  // One number sits at each block edge, so exactly the blocks that hold them get allocated.
  for (uint32_t n : {1'999u, 2'000u, 49'999u, 50'000u, 150'000u, 1'999'999u}) {
    EXPECT_EQ(table.AddNode(MakeNode(n, 5, u"f", NodeKind::File), false), n);
    ASSERT_NE(table.LookupNode(n), nullptr) << n;
    EXPECT_EQ(table.LookupNode(n)->number, n);
  }
  // AddNode returns 0 for 2,000,000 even though NodeSlotOf maps it. nextNumber stays one past the
  // highest stored number.
  EXPECT_EQ(table.AddNode(MakeNode(2'000'000, 5, u"f", NodeKind::File), false), 0u);
  EXPECT_EQ(table.nextNumber(), 2'000'000u);
  for (uint32_t b = 0; b < NodeTable::kBlockCount; ++b)
    EXPECT_EQ(table.BlockAllocated(b), b == 0 || b == 1 || b == 2 || b == 3 || b == 4 || b == 22)
        << b;
  EXPECT_EQ(table.CountLive(), 6u);
}

TEST(NodeTable, NumberZeroTakesTheNextNumber) {
  NodeTable table;
  // Number 0 means "use nextNumber", which is 1 on an empty table.
  EXPECT_EQ(table.AddNode(MakeNode(0, 5, u"first", NodeKind::File), false), 1u);
  table.CreateRootAndLost();
  // The root (5) and the lost folder (4) push nextNumber to 6, above both.
  EXPECT_EQ(table.nextNumber(), 6u);
  EXPECT_EQ(table.AddNode(MakeNode(0, 5, u"a", NodeKind::File), false), 6u);
  EXPECT_EQ(table.AddNode(MakeNode(0, 5, u"b", NodeKind::File), false), 7u);
  const FileNode* root = table.LookupNode(NodeTable::kRoot);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root->name, u".");
  // The root names itself as parent, and the lost folder's parent is the root.
  EXPECT_EQ(root->parent, 5u);
  EXPECT_EQ(root->Kind(), NodeKind::Dir);
  const FileNode* lost = table.LookupNode(NodeTable::kLost);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->parent, 5u);
  EXPECT_EQ(lost->Kind(), NodeKind::DeletedDir);
  EXPECT_EQ(root->childCount(), 0u);  // created without linking
}

TEST(NodeTable, LookupReadsEveryInvalidFormAsNone) {
  NodeTable table;
  table.CreateRootAndLost();
  // Node 10 has an empty name, which still counts as present.
  table.AddNode(MakeNode(10, 5, u"", NodeKind::File), false);  // empty but present name
  FileNode hidden = MakeNode(11, 5, u"ext", NodeKind::File);
  hidden.flags.Set(NodeFlag::Hidden);
  table.AddNode(std::move(hidden), false);
  FileNode nameless = MakeNode(12, 5, u"x", NodeKind::File);
  nameless.name.reset();
  table.AddNode(std::move(nameless), false);
  table.AddNode(MakeNode(13, 5, u"f", NodeKind::File), false);
  // Slot 13 now holds a node whose number disagrees with its slot, and lookups treat that slot as
  // empty.
  table.RawNode(13)->number = 14;  // a stale slot

  EXPECT_NE(table.LookupNode(10), nullptr);
  EXPECT_EQ(table.LookupNode(11), nullptr);
  // Hidden nodes are found only when the second argument asks for them; nameless and stale slots
  // never are.
  EXPECT_NE(table.LookupNode(11, true), nullptr);
  EXPECT_EQ(table.LookupNode(12, true), nullptr);
  EXPECT_EQ(table.LookupNode(13, true), nullptr);
  EXPECT_EQ(table.LookupNode(0, true), nullptr);
  EXPECT_EQ(table.LookupNode(14, true), nullptr);  // at nextNumber
  EXPECT_EQ(table.LookupNode(1'000'000, true), nullptr);
  EXPECT_EQ(table.LookupNode(4'000'000'000u, true), nullptr);
  EXPECT_EQ(table.CountLive(), 3u);  // 4, 5, 10
  EXPECT_EQ(table.CountLive(true), 4u);
}

TEST(NodeTable, ReplacingANodeFreesItAndListsItOnce) {
  NodeTable table;
  table.CreateRootAndLost();
  table.LinkTree(false);
  FileNode first = MakeNode(20, 5, u"old", NodeKind::Dir);
  first.AppendChild(99);
  first.runs.assign(40, 1);
  table.AddNode(std::move(first), true);
  // Adding at an occupied number replaces the node and drops its old runs and children. The first
  // add already listed 20 under the root, and after the replacement it is still listed once.
  table.AddNode(MakeNode(20, 5, u"new", NodeKind::File, 10), true);
  const FileNode* node = table.LookupNode(20);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node->name, u"new");
  EXPECT_TRUE(node->runs.empty());
  EXPECT_EQ(node->childCount(), 0u);
  EXPECT_EQ(table.LookupNode(5)->children, (std::vector<uint32_t>{4, 20}));
}

TEST(NodeTable, LinkedFilesCountInEveryAncestorBelowTheRoot) {
  NodeTable table;
  table.CreateRootAndLost();
  table.AddNode(MakeNode(6, 5, u"a", NodeKind::Dir), true);
  table.AddNode(MakeNode(7, 6, u"b", NodeKind::Dir), true);
  // Linking a file adds its count and size to each ancestor up to, but not including, the root.
  // Files 8 and 9 give 7 and 6 two files and 150 bytes, and the deleted dir 10 adds nothing.
  table.AddNode(MakeNode(8, 7, u"f1", NodeKind::File, 100), true);
  table.AddNode(MakeNode(9, 7, u"f2", NodeKind::DeletedFile, 50), true);
  table.AddNode(MakeNode(10, 6, u"d", NodeKind::DeletedDir), true);
  EXPECT_EQ(table.LookupNode(7)->file_count, 2u);
  EXPECT_EQ(table.LookupNode(7)->size, 150u);
  EXPECT_EQ(table.LookupNode(6)->file_count, 2u);
  EXPECT_EQ(table.LookupNode(6)->size, 150u);
  EXPECT_EQ(table.LookupNode(5)->file_count, 0u);  // the root is not updated
  EXPECT_EQ(table.file_total, 2u);
  EXPECT_EQ(table.LookupNode(6)->children, (std::vector<uint32_t>{7, 10}));
}

// Records reused after deletion can name each other as parents; linking a file below such
// a pair must end instead of walking round the loop for ever.
TEST(NodeTable, LinkingBelowAParentLoopEnds) {
  for (uint32_t loop : {1u, 2u, 3u, 40u}) {
    SCOPED_TRACE(loop);
    NodeTable table;
    table.CreateRootAndLost();
    for (uint32_t i = 0; i < loop; ++i)
      table.AddNode(MakeNode(100 + i, 100 + (i + 1) % loop, u"d", NodeKind::Dir), false);
    // The file still gets a number and counts in file_total. No member of the cycle gets a file
    // count, and none has a top ancestor, since the walk never reaches the root.
    EXPECT_NE(table.AddNode(MakeNode(0, 100, u"f", NodeKind::File, 7), true), 0u);
    for (uint32_t i = 0; i < loop; ++i) {
      EXPECT_EQ(table.LookupNode(100 + i)->file_count, 0u);
      EXPECT_FALSE(table.TopAncestor(100 + i));
    }
    EXPECT_EQ(table.file_total, 1u);
  }
}

TEST(NodeTable, TopAncestorIsTheNodeDirectlyBelowTheRoot) {
  NodeTable table;
  table.CreateRootAndLost();
  table.AddNode(MakeNode(6, 5, u"a", NodeKind::Dir), false);
  table.AddNode(MakeNode(7, 6, u"b", NodeKind::Dir), false);
  table.AddNode(MakeNode(8, 7, u"c", NodeKind::File), false);
  table.AddNode(MakeNode(9, 1234, u"x", NodeKind::File), false);
  // The walk from 8 goes 8, 7, 6 and stops at 6 because 6's parent is the root. A node directly
  // below the root is its own top ancestor. The root has none, and so does a node whose chain
  // breaks, such as 9, whose parent 1234 does not exist.
  EXPECT_EQ(table.TopAncestor(8), 6u);
  EXPECT_EQ(table.TopAncestor(6), 6u);
  EXPECT_FALSE(table.TopAncestor(5));
  EXPECT_FALSE(table.TopAncestor(9));
}

TEST(NodeTable, FilesGetTheCatalogueTypeOutsideTheCarvedTable) {
  BuildCatalogue();
  // The code for "x.jpg" is the reference, so the catalogue must know that extension.
  const uint8_t jpg = static_cast<uint8_t>(TypeCodeFromName(u"x.jpg"));
  ASSERT_NE(jpg, kTypeNone);
  NodeTable table;
  FileNode file = MakeNode(10, 5, u"holiday.JPG", NodeKind::DeletedFile);
  file.type_code = 99;
  // Outside a carved table the stored 99 is replaced by the code for the name's extension, matched
  // regardless of case.
  table.AddNode(file, false);
  EXPECT_EQ(table.LookupNode(10)->type_code, jpg);
  file.number = 11;
  // With FsType::Carved the node keeps the code it came with, and directories keep theirs whatever
  // their name.
  table.AddNode(file, false, FsType::Carved);
  EXPECT_EQ(table.LookupNode(11)->type_code, 99);
  FileNode dir = MakeNode(12, 5, u"photos.jpg", NodeKind::Dir);
  dir.type_code = 229;
  table.AddNode(dir, false);
  EXPECT_EQ(table.LookupNode(12)->type_code, 229);
  table.AddNode(MakeNode(13, 5, u"noextension", NodeKind::File), false);
  EXPECT_EQ(table.LookupNode(13)->type_code, kTypeNone);
}

TEST(NodeTable, MoveNodeKeepsParentAndChildLinks) {
  NodeTable table;
  table.CreateRootAndLost();
  table.AddNode(MakeNode(6, 5, u"a", NodeKind::Dir), false);
  table.AddNode(MakeNode(7, 6, u"b", NodeKind::Dir), false);
  table.AddNode(MakeNode(8, 7, u"c", NodeKind::File), false);
  table.AddNode(MakeNode(9, 7, u"d", NodeKind::File), false);
  table.LinkTree(false);
  const auto before = test::AllPaths(table);

  // MoveNode renumbers 7 to 2,500. Its old slot is emptied, its children point at 2,500 and its
  // parent's list swaps in the new number, so every path stays the same.
  ASSERT_TRUE(table.MoveNode(7, 2'500));
  EXPECT_EQ(table.LookupNode(7, true), nullptr);
  EXPECT_EQ(table.LookupNode(2'500)->number, 2'500u);
  EXPECT_EQ(table.LookupNode(8)->parent, 2'500u);
  EXPECT_EQ(table.LookupNode(6)->children, (std::vector<uint32_t>{2'500}));
  EXPECT_EQ(test::AllPaths(table), before);
  EXPECT_TREE_VALID(table);

  // A move fails when the target is occupied, when the source is empty, or when the target is at
  // the number limit.
  EXPECT_FALSE(table.MoveNode(8, 9));   // occupied
  EXPECT_FALSE(table.MoveNode(7, 10));  // nothing there
  EXPECT_FALSE(table.MoveNode(8, NodeTable::kNumberLimit));
}

TEST(NodeTable, CopyIsDeepAndIndependent) {
  NodeTable source;
  source.CreateRootAndLost();
  FileNode file = MakeNode(6, 5, u"f", NodeKind::File, 5);
  file.runs = {1, 2, 3};
  source.AddNode(std::move(file), false);
  source.LinkTree(true);
  source.file_total = 1;

  NodeTable copy;
  // Copying an empty table fails.
  EXPECT_FALSE(NodeTable().CopyTable(copy, FsType::Ntfs));
  ASSERT_TRUE(source.CopyTable(copy, FsType::Ntfs));
  EXPECT_EQ(test::AllPaths(copy), test::AllPaths(source));
  EXPECT_EQ(copy.file_total, 1u);
  // Changing runs, a name and a child list in the copy must leave the source untouched.
  copy.LookupNode(6)->runs[0] = 9;
  *copy.LookupNode(6)->name = u"g";
  copy.LookupNode(5)->children.clear();
  EXPECT_EQ(source.LookupNode(6)->runs[0], 1);
  EXPECT_EQ(*source.LookupNode(6)->name, u"f");
  EXPECT_EQ(source.LookupNode(5)->childCount(), 2u);
}

TEST(PartInfoTables, CopyGivesTheRecordItsOwnTableAndExtents) {
  PartInfo part;
  part.fs_type = FsType::Ntfs;
  part.label = u"Data";
  part.mft_extents = {{100, 8}, {500, 16}};
  PartInfo empty_target;
  // CopyTable needs the source record to have a table.
  EXPECT_FALSE(CopyTable(part, empty_target));  // no table yet
  CreateRootAndLost(part);
  AddNode(part, MakeNode(0, 5, u"a.txt", NodeKind::File, 3), true);

  PartInfo copy;
  ASSERT_TRUE(CopyTable(part, copy));
  // The copy gets its own table pointer and its own extent vector, so changing an extent in the
  // copy leaves the source's 8 sectors.
  EXPECT_NE(copy.nodes, part.nodes);
  EXPECT_EQ(copy.label, u"Data");
  ASSERT_EQ(copy.MftExtentCount(), 2u);
  copy.mft_extents[0].sector_count = 1;
  EXPECT_EQ(part.mft_extents[0].sector_count, 8u);
  EXPECT_EQ(CountLive(copy), CountLive(part));

  // Copying the record struct shares the table pointer, so freeing through `part` empties what
  // `shared` sees too. `copy` still has the root, the lost folder and a.txt.
  PartInfo shared = part;  // a plain record copy still names the same table
  FreeTable(part);
  EXPECT_EQ(CountLive(part), 0u);
  EXPECT_TRUE(part.mft_extents.empty());
  EXPECT_EQ(CountLive(shared), 0u);
  EXPECT_EQ(CountLive(copy), 3u);
}

}  // namespace
}  // namespace salvor
