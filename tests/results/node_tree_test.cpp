/*
 * Checks the passes that build and reshape the tree in a NodeTable. LinkTree rebuilds child lists
 * from parent numbers and can give items whose parent is missing or unusable a numbered
 * placeholder folder under the lost folder; it cuts parent loops the same way. AdoptPlaceholders
 * and MergeTwinDirs move children to the directory that holds them on disk. SplitLostFolder breaks
 * a large lost folder into numbered subfolders, SplitLiveDeleted and PruneAndCount filter the
 * tree, and CompactTable renumbers nodes into the fewest blocks. The resulting paths are compared,
 * and EXPECT_TREE_VALID checks the links.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "results/node_table.h"
#include "tree_check.h"

namespace salvor {
namespace {

using test::AllPaths;
using test::MakeNode;
using test::PathOf;

// A table with its root and "FileLost" whose lost folder is named plainly, whatever the
// text table holds.
NodeTable FreshTable() {
  NodeTable table;
  table.CreateRootAndLost();
  *table.LookupNode(NodeTable::kLost)->name = u"FileLost";
  table.LinkTree(false);  // "FileLost" joins the root's list
  return table;
}

TEST(LinkTree, ItemsOfAMissingParentShareOnePlaceholderInFileLost) {
  NodeTable table = FreshTable();
  table.AddNode(MakeNode(6, 5, u"docs", NodeKind::Dir), false);
  table.AddNode(MakeNode(7, 6, u"a.txt", NodeKind::File), false);
  // 1234 has no node, so 8 and 9 share one placeholder named after it.
  table.AddNode(MakeNode(8, 1234, u"b.jpg", NodeKind::DeletedFile), false);
  table.AddNode(MakeNode(9, 1234, u"c.jpg", NodeKind::DeletedFile), false);
  // 7 is a file, so a child that names it as parent goes under a placeholder for 7 instead.
  table.AddNode(MakeNode(10, 7, u"under-a-file", NodeKind::File), false);
  // 1,999,999 is a valid number with no node, so it counts as missing too. Placeholder names pad
  // the number to eight digits.
  table.AddNode(MakeNode(11, 1'999'999, u"far", NodeKind::File), false);
  table.LinkTree(true);

  EXPECT_EQ(PathOf(table, 7), "docs/a.txt");
  EXPECT_EQ(PathOf(table, 8), "FileLost/Dir00001234/b.jpg");
  EXPECT_EQ(PathOf(table, 9), "FileLost/Dir00001234/c.jpg");
  EXPECT_EQ(PathOf(table, 10), "FileLost/Dir00000007/under-a-file");
  EXPECT_EQ(PathOf(table, 11), "FileLost/Dir01999999/far");
  const FileNode* folder = table.LookupNode(table.LookupNode(8)->parent);
  // The placeholder records which number it stands for and has no sector of its own.
  EXPECT_EQ(folder->missing_parent, 1234u);
  EXPECT_EQ(folder->start_lba, 0u);
  EXPECT_EQ(folder->Kind(), NodeKind::DeletedDir);
  EXPECT_EQ(folder->children, (std::vector<uint32_t>{8, 9}));
  EXPECT_TREE_VALID(table);

  // Linking again rebuilds the lists from the parents without listing anything twice.
  table.LinkTree(true);
  EXPECT_TREE_VALID(table);
  EXPECT_EQ(PathOf(table, 8), "FileLost/Dir00001234/b.jpg");
}

TEST(LinkTree, APlaceholderMadeMeanwhileIsNobodysRealParent) {
  NodeTable table = FreshTable();
  table.AddNode(MakeNode(6, 1234, u"a", NodeKind::File), false);
  table.AddNode(MakeNode(7, 8, u"b", NodeKind::File), false);  // 8: the first free number
  // A placeholder made during linking can take number 8, yet 7 must not be linked below it. 7 gets
  // a separate placeholder named Dir00000008.
  table.LinkTree(true);
  EXPECT_EQ(PathOf(table, 6), "FileLost/Dir00001234/a");
  EXPECT_EQ(PathOf(table, 7), "FileLost/Dir00000008/b");
  EXPECT_TREE_VALID(table);
}

TEST(LinkTree, WithoutPlaceholdersOnlyExistingParentsAreLinked) {
  NodeTable table = FreshTable();
  table.AddNode(MakeNode(6, 5, u"f", NodeKind::File), false);
  // Without placeholders, a file may still take children: 7 is listed under file 6.
  table.AddNode(MakeNode(7, 6, u"below-file", NodeKind::File), false);
  table.AddNode(MakeNode(8, 777, u"orphan", NodeKind::File), false);
  table.AddNode(MakeNode(9, 9, u"self", NodeKind::Dir), false);
  table.LinkTree(false);
  EXPECT_EQ(table.LookupNode(6)->children, (std::vector<uint32_t>{7}));
  EXPECT_EQ(table.LookupNode(9)->childCount(), 0u);  // never its own child
  EXPECT_EQ(table.nextNumber(), 10u);                // no placeholder made
  // The orphan 8 stays unlisted, and no placeholder is made, so nextNumber is still 10.
  EXPECT_EQ(table.LookupNode(5)->children, (std::vector<uint32_t>{4, 6}));
}

// Directory records reused after deletion can name themselves or each other as parent;
// such items must land in "FileLost" rather than vanish from every listing.
TEST(LinkTree, ParentLoopsAreCutIntoFileLost) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> dirs;  // number, parent
    std::string cut_path;                             // where the lowest member ends up
  };
  // The lowest member of each loop (20) is cut off and placed under a placeholder named after its
  // own parent, and the rest of the loop stays below it. In "pair", 20's parent is 21, which gives
  // Dir00000021/d20.
  const Case cases[] = {
      {"self parent", {{20, 20}}, "FileLost/Dir00000020/d20"},
      {"pair", {{20, 21}, {21, 20}}, "FileLost/Dir00000021/d20"},
      {"three", {{22, 20}, {20, 21}, {21, 22}}, "FileLost/Dir00000021/d20"},
      {"loop above a chain", {{30, 20}, {20, 21}, {21, 20}}, "FileLost/Dir00000021/d20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeTable table = FreshTable();
    for (auto [number, parent] : c.dirs)
      table.AddNode(
          MakeNode(number, parent, Utf8ToUtf16("d" + std::to_string(number)), NodeKind::Dir),
          false);
    // The file hangs below the case's first directory, which lies in or below the loop.
    table.AddNode(MakeNode(40, c.dirs.front().first, u"file", NodeKind::File), false);
    table.LinkTree(true);
    EXPECT_TREE_VALID(table);
    EXPECT_EQ(PathOf(table, 20), c.cut_path);
    for (auto [number, parent] : c.dirs) EXPECT_NE(PathOf(table, number), "?");
    EXPECT_NE(PathOf(table, 40), "?");
    // The count is the root, the lost folder, the directories, the file and one placeholder.
    EXPECT_EQ(table.CountLive(), 2 + c.dirs.size() + 1 + 1);  // one placeholder
  }
}

TEST(AdoptPlaceholders, AnEmptyDirectoryTakesTheChildrenOfItsRunPlaceholder) {
  NodeTable table = FreshTable();
  // 6 is an empty deleted directory at sector 4,096.
  table.AddNode(MakeNode(6, 5, u"photos", NodeKind::DeletedDir), true);
  table.LookupNode(6)->start_lba = 4'096;
  // MakeRunPlaceholder makes a folder named after its first argument (Dir00000042), which the
  // paths show listed below the root.
  const uint32_t run = table.MakeRunPlaceholder(42, 4'096);
  const uint32_t other = table.MakeRunPlaceholder(43, 8'192);
  table.AddNode(MakeNode(0, run, u"a.jpg", NodeKind::DeletedFile), true);
  table.AddNode(MakeNode(0, run, u"b.jpg", NodeKind::DeletedFile), true);
  table.AddNode(MakeNode(0, other, u"c.jpg", NodeKind::DeletedFile), true);
  EXPECT_EQ(*table.LookupNode(run)->name, u"Dir00000042");

  // Each entry pairs a sector with the placeholder found there. Only 4,096 has an empty directory,
  // so only "run" is absorbed into "photos" and removed, while "other" stays.
  const FoundDir found[] = {{4'096, run}, {8'192, other}};
  table.AdoptPlaceholders(found);
  EXPECT_EQ(table.LookupNode(run), nullptr);
  EXPECT_NE(table.LookupNode(other), nullptr);  // no empty directory at its sector
  EXPECT_EQ(table.LookupNode(6)->childCount(), 2u);
  const auto& root_children = table.LookupNode(5)->children;
  EXPECT_EQ(std::count(root_children.begin(), root_children.end(), run), 0);
  EXPECT_TREE_VALID(table);
  table.LinkTree(true);
  EXPECT_TREE_VALID(table);
  EXPECT_EQ(AllPaths(table),
            (std::vector<std::string>{"", "Dir00000043", "Dir00000043/c.jpg", "FileLost", "photos",
                                      "photos/a.jpg", "photos/b.jpg"}));
}

TEST(MergeTwinDirs, TheNewerEmptyEntryTakesTheOlderOnesChildren) {
  struct Case {
    uint32_t older_created;
    uint32_t newer_created;
    bool moves;
  };
  // Children move only when the empty twin was created strictly later. 200 after 100 moves them;
  // 200 after 300 and a tie do not.
  for (const Case& c : {Case{100, 200, true}, Case{300, 200, false}, Case{200, 200, false}}) {
    NodeTable table = FreshTable();
    table.AddNode(MakeNode(6, 5, u"full", NodeKind::Dir), true);
    table.AddNode(MakeNode(7, 5, u"empty", NodeKind::Dir), true);
    table.AddNode(MakeNode(8, 6, u"x", NodeKind::DeletedFile, 10), true);
    table.AddNode(MakeNode(9, 6, u"y", NodeKind::DeletedFile, 20), true);
    table.LookupNode(6)->created = c.older_created;
    table.LookupNode(7)->created = c.newer_created;
    // Both directories start at sector 777, which makes them twins.
    table.LookupNode(6)->start_lba = table.LookupNode(7)->start_lba = 777;
    table.MergeTwinDirs();
    const FileNode* full = table.LookupNode(6);
    const FileNode* empty = table.LookupNode(7);
    if (c.moves) {
      EXPECT_EQ(empty->children, (std::vector<uint32_t>{8, 9}));
      EXPECT_EQ(empty->file_count, 2u);
      // The entry that takes the children becomes a deleted directory and takes over the file
      // count.
      EXPECT_EQ(empty->Kind(), NodeKind::DeletedDir);
      EXPECT_EQ(full->childCount(), 0u);
      EXPECT_EQ(table.LookupNode(8)->parent, 7u);
    } else {
      EXPECT_EQ(full->childCount(), 2u);
      EXPECT_EQ(empty->childCount(), 0u);
      EXPECT_EQ(empty->Kind(), NodeKind::Dir);
    }
    EXPECT_TREE_VALID(table);
  }
}

TEST(MergeTwinDirs, RecycledFoldersBelowTheRootAreLeftToTheRecycleBin) {
  NodeTable table = FreshTable();
  table.AddNode(MakeNode(6, 5, u"$RECYCLE.BIN", NodeKind::Dir), true);
  table.AddNode(MakeNode(7, 6, u"$RABC123", NodeKind::Dir), true);
  table.AddNode(MakeNode(8, 7, u"kept.txt", NodeKind::File), true);
  table.AddNode(MakeNode(9, 5, u"original", NodeKind::DeletedDir), true);
  // 7 and 9 share a sector, and 9 is newer and empty. Yet the folder inside "$RECYCLE.BIN" below
  // the root keeps its child.
  table.LookupNode(7)->start_lba = table.LookupNode(9)->start_lba = 555;
  table.LookupNode(7)->created = 1;
  table.LookupNode(9)->created = 2;
  table.MergeTwinDirs();
  EXPECT_EQ(table.LookupNode(7)->childCount(), 1u);
  EXPECT_EQ(table.LookupNode(9)->childCount(), 0u);
}

// A lost folder of n items and how it ends up.
TEST(SplitLostFolder, SplitsIntoFoldersOfThreeHundred) {
  struct Case {
    uint32_t items;
    std::vector<uint32_t> folder_sizes;  // empty: left alone
  };
  // 300 items stay as they are. Above that the items are split into folders of 300 plus a last
  // folder for the rest, so 1,001 gives 300, 300, 300 and 101.
  for (const Case& c : {Case{300, {}}, Case{301, {300, 1}}, Case{900, {300, 300, 300}},
                        Case{1'001, {300, 300, 300, 101}}}) {
    SCOPED_TRACE(c.items);
    NodeTable table = FreshTable();
    for (uint32_t i = 0; i < c.items; ++i)
      table.AddNode(MakeNode(0, 90'000 + i, u"f", NodeKind::DeletedFile), false);
    table.LinkTree(true);  // every item gets its own placeholder in "FileLost"
    const std::vector<uint32_t> items = table.LookupNode(NodeTable::kLost)->children;
    ASSERT_EQ(items.size(), c.items);
    table.SplitLostFolder();
    EXPECT_TREE_VALID(table);
    const auto& top = table.LookupNode(NodeTable::kLost)->children;
    if (c.folder_sizes.empty()) {
      EXPECT_EQ(top, items);
      continue;
    }
    ASSERT_EQ(top.size(), c.folder_sizes.size());
    std::vector<uint32_t> order;
    for (size_t k = 0; k < top.size(); ++k) {
      const FileNode* sub = table.LookupNode(top[k]);
      char expected[24];
      // Subfolders are named by their position with three digits: 000, 001 and so on.
      snprintf(expected, sizeof expected, "%03zu", k);
      EXPECT_EQ(Utf16ToUtf8(*sub->name), expected);
      EXPECT_EQ(sub->childCount(), c.folder_sizes[k]);
      order.insert(order.end(), sub->children.begin(), sub->children.end());
    }
    EXPECT_EQ(order, items);  // list order kept
  }
}

TEST(SplitLostFolder, DoesNothingWhenNumbersRunOut) {
  NodeTable table = FreshTable();
  for (uint32_t i = 0; i < 301; ++i)
    table.AddNode(
        MakeNode(NodeTable::kNumberLimit - 400 + i, NodeTable::kLost, u"f", NodeKind::DeletedFile),
        false);
  table.LinkTree(true);
  // Only 99 numbers remain below the limit, and the split leaves all 301 items in place.
  EXPECT_EQ(table.nextNumber(), NodeTable::kNumberLimit - 99);
  table.SplitLostFolder();
  EXPECT_EQ(table.LookupNode(NodeTable::kLost)->childCount(), 301u);
  EXPECT_TREE_VALID(table);
}

// root
//   live/            Dir
//     keep.txt       File
//     gone.txt       DeletedFile
//     old/           DeletedDir
//       inner.txt    File
//   empty-live/      Dir
//     only-deleted   DeletedFile
//   FileLost/        DeletedDir
//     lost.bin       DeletedFile
NodeTable MixedTree() {
  NodeTable table = FreshTable();
  table.AddNode(MakeNode(6, 5, u"live", NodeKind::Dir), false);
  table.AddNode(MakeNode(7, 6, u"keep.txt", NodeKind::File, 10), false);
  table.AddNode(MakeNode(8, 6, u"gone.txt", NodeKind::DeletedFile, 20), false);
  table.AddNode(MakeNode(9, 6, u"old", NodeKind::DeletedDir), false);
  table.AddNode(MakeNode(10, 9, u"inner.txt", NodeKind::File, 30), false);
  table.AddNode(MakeNode(11, 5, u"empty-live", NodeKind::Dir), false);
  table.AddNode(MakeNode(12, 11, u"only-deleted", NodeKind::DeletedFile, 40), false);
  // Node 13's parent, 4, is the lost folder.
  table.AddNode(MakeNode(13, 4, u"lost.bin", NodeKind::DeletedFile, 50), false);
  table.LinkTree(true);
  return table;
}

TEST(PickByState, SplitsIntoALiveTreeAndADeletedTree) {
  NodeTable live = MixedTree();
  NodeTable deleted;
  // The live tree keeps only live files and the live folders above them, so empty-live, which
  // holds nothing live, is left out. The deleted tree keeps every deleted item with the folders
  // above it. A live file inside a deleted folder (inner.txt under old) goes with the deleted
  // side.
  ASSERT_TRUE(live.SplitLiveDeleted(deleted, FsType::Ntfs));
  EXPECT_EQ(AllPaths(live), (std::vector<std::string>{"", "live", "live/keep.txt"}));
  EXPECT_EQ(AllPaths(deleted),
            (std::vector<std::string>{"", "FileLost", "FileLost/lost.bin", "empty-live",
                                      "empty-live/only-deleted", "live", "live/gone.txt",
                                      "live/old", "live/old/inner.txt"}));
  EXPECT_EQ(live.listing_mode, ListingMode::LiveOnly);
  EXPECT_EQ(deleted.listing_mode, ListingMode::DeletedOnly);
  EXPECT_TREE_VALID(live);
  EXPECT_TREE_VALID(deleted);
}

TEST(PruneAndCount, CountsKeptFilesAndDropsEmptyDirectories) {
  NodeTable table = MixedTree();
  // A null filter keeps every file: 10 + 20 + 30 + 40 + 50 = 150 bytes in 5 files. "live" counts
  // keep.txt, gone.txt and inner.txt for 60 bytes.
  const PruneResult all = table.PruneAndCount(NodeTable::kRoot, nullptr);
  EXPECT_TRUE(all.kept);
  EXPECT_EQ(all.file_count, 5u);
  EXPECT_EQ(all.size, 150u);
  EXPECT_EQ(table.LookupNode(6)->file_count, 3u);
  EXPECT_EQ(table.LookupNode(6)->size, 60u);

  // Only files whose size marks them (10, 30, 50) pass.
  for (uint32_t n = 6; n < table.nextNumber(); ++n)
    if (FileNode* node = table.LookupNode(n); node && node->IsFile())
      node->type_code = static_cast<uint8_t>(node->size % 20 == 10 ? 1 : 2);
  // The filter keeps 3 files of 90 bytes in total. gone.txt and only-deleted are removed,
  // empty-live is dropped once nothing is left in it, and old keeps its one file.
  const PruneResult some =
      table.PruneAndCount(NodeTable::kRoot, [](uint8_t code) { return code == 1; });
  EXPECT_EQ(some.file_count, 3u);
  EXPECT_EQ(some.size, 90u);
  EXPECT_EQ(AllPaths(table),
            (std::vector<std::string>{"", "FileLost", "FileLost/lost.bin", "live", "live/keep.txt",
                                      "live/old", "live/old/inner.txt"}));
  EXPECT_EQ(table.LookupNode(9)->file_count, 1u);
  EXPECT_TREE_VALID(table);

  // When nothing passes, every node below the root is dropped, the lost folder included, but the
  // root itself is reported as kept.
  const PruneResult none = table.PruneAndCount(NodeTable::kRoot, [](uint8_t) { return false; });
  EXPECT_TRUE(none.kept);
  EXPECT_EQ(none.file_count, 0u);
  EXPECT_EQ(AllPaths(table), (std::vector<std::string>{""}));
  EXPECT_EQ(table.LookupNode(5)->childCount(), 0u);
}

// Builds a tree with nodes spread over several blocks and holes between them.
NodeTable SparseTree(std::vector<uint32_t> numbers) {
  NodeTable table = FreshTable();
  uint32_t dir = NodeTable::kRoot;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Every third number becomes a directory, and the numbers after it go inside it, so the tree
    // nests deeper. 6 holds 1,999, 2,000 and 9,999, and 9,999 holds 10,000, 49,999 and 50,000.
    const bool is_dir = i % 3 == 0;
    table.AddNode(MakeNode(numbers[i], dir, Utf8ToUtf16("n" + std::to_string(numbers[i])),
                           is_dir ? NodeKind::Dir : NodeKind::File),
                  false);
    if (is_dir) dir = numbers[i];
  }
  // 31,337 has no node, so linking makes a placeholder for the orphan.
  table.AddNode(MakeNode(0, 31'337, u"orphan", NodeKind::DeletedFile), false);
  table.LinkTree(true);
  return table;
}

TEST(CompactTable, MovesNodesDownAndFreesTheEmptiedBlocks) {
  const std::vector<uint32_t> numbers = {6,      1'999,  2'000,   9'999,   10'000,  49'999,
                                         50'000, 60'000, 149'999, 150'000, 250'000, 400'123};
  for (FsType fs : {FsType::Ntfs, FsType::Fat32}) {
    for (uint32_t mode : {ListingMode::Whole, ListingMode::DeletedOnly}) {
      SCOPED_TRACE(testing::Message() << "fs " << CodeOf(fs) << " mode " << mode);
      NodeTable table = SparseTree(numbers);
      table.listing_mode = mode;
      const auto paths = AllPaths(table);
      const uint32_t live = table.CountLive();
      // Records the nodes in number order before compacting, with the orphan recorded by name
      // alone.
      std::vector<std::string> order_before;
      for (uint32_t n = 6; n < table.nextNumber(); ++n)
        if (table.LookupNode(n))
          order_before.push_back(*table.LookupNode(n)->name == u"orphan" ? "orphan"
                                                                         : PathOf(table, n));
      table.CompactTable(fs);
      EXPECT_EQ(AllPaths(table), paths);
      EXPECT_EQ(table.CountLive(), live);
      // Live nodes are renumbered from 4 upward without holes, so `live` nodes end at live + 3 and
      // nextNumber is live + 4.
      EXPECT_EQ(table.nextNumber(), live + 4);  // numbers 4..live+3
      EXPECT_TREE_VALID(table);
      // Every block past block 0 is freed.
      for (uint32_t b = 1; b < NodeTable::kBlockCount; ++b)
        EXPECT_FALSE(table.BlockAllocated(b)) << b;
      // The relative order of nodes is checked only for Fat32 with the DeletedOnly listing.
      if (fs == FsType::Fat32 && mode == ListingMode::DeletedOnly) {
        std::vector<std::string> order_after;
        for (uint32_t n = 6; n < table.nextNumber(); ++n)
          if (table.LookupNode(n))
            order_after.push_back(*table.LookupNode(n)->name == u"orphan" ? "orphan"
                                                                          : PathOf(table, n));
        EXPECT_EQ(order_after, order_before);
      }
    }
  }
}

TEST(CompactTable, LeavesSmallAndDenseTablesAlone) {
  NodeTable small = SparseTree({6, 7, 1'990});
  const uint32_t next = small.nextNumber();
  small.CompactTable(FsType::Ntfs);
  EXPECT_EQ(small.nextNumber(), next);  // nextNumber not above 2,000

  NodeTable dense = FreshTable();
  for (uint32_t n = 6; n < 2'100; ++n) dense.AddNode(MakeNode(n, 5, u"f", NodeKind::File), false);
  dense.AddNode(MakeNode(5'000, 5, u"f", NodeKind::File), false);
  dense.LinkTree(true);
  dense.CompactTable(FsType::Ntfs);  // 2,102 live nodes belong in block 1 anyway
  EXPECT_EQ(dense.nextNumber(), 5'001u);
}

}  // namespace
}  // namespace salvor
