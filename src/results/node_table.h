// The table of one partition's found files and directories, addressed by node number,
// and the operations that link, merge, split, prune and compact its tree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "device/part_info.h"
#include "results/file_node.h"

namespace salvor {

// Where a node number lives: blocks of 2,000, 8,000, 40,000 and then 100,000 nodes, so
// small tables stay small and two million nodes need no single huge allocation.
struct NodeSlot {
  uint32_t block = 0;
  uint32_t index = 0;
};
// nullopt above 2,000,000 and for a block index of 64 or more.
std::optional<NodeSlot> NodeSlotOf(uint64_t number);
// Nodes held by block `block` (0 beyond the last block), and the first number it holds.
uint32_t NodeBlockSize(uint32_t block);
uint32_t NodeBlockBase(uint32_t block);

struct ListingMode {
  static constexpr uint32_t Whole = 0;
  static constexpr uint32_t LiveOnly = 1;     // shown with the text "NormalFile"
  static constexpr uint32_t DeletedOnly = 2;  // shown with the text "DelFile"
};

// A directory run found by the directory-entry search (FAT, exFAT) and the number of the
// placeholder directory made for it under the root.
struct FoundDir {
  uint64_t start_lba = 0;
  uint32_t number = 0;
};

// The start directories are matched by when twins and run placeholders are joined. A
// placeholder for a missing parent starts nowhere and takes part under the number it
// stands for.
inline uint64_t DirStartKey(const FileNode& dir) {
  return dir.missing_parent != 0 ? dir.missing_parent : dir.start_lba;
}

struct PruneResult {
  bool kept = false;
  uint32_t file_count = 0;
  uint64_t size = 0;
};

// Accepts a file's type code for the listing (the scan's file-type selection).
using TypeAccept = std::function<bool(uint8_t typeCode)>;

class NodeTable {
 public:
  static constexpr uint32_t kRoot = 5;
  static constexpr uint32_t kLost = 4;  // "FileLost": items without a known parent
  static constexpr uint32_t kNumberLimit = 2'000'000;
  static constexpr uint32_t kBlockCount = 64;
  static constexpr uint32_t kLostFolderSize = 300;

  NodeTable();
  ~NodeTable();
  NodeTable(NodeTable&&) noexcept;
  NodeTable& operator=(NodeTable&&) noexcept;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Files linked by AddNode with linking; later the pruned count of the result set.
  uint32_t file_total = 0;
  uint32_t listing_mode = ListingMode::Whole;

  // One more than the highest number ever inserted (after compaction: than the highest
  // number still used).
  uint32_t nextNumber() const { return next_number_; }

  // A live node: number not 0 and below nextNumber, its slot holds that number, it has a
  // name, and it is not `Hidden` unless `includeHidden`.
  FileNode* LookupNode(uint32_t number, bool includeHidden = false);
  const FileNode* LookupNode(uint32_t number, bool includeHidden = false) const;
  // The slot itself, whatever it holds; null when the number maps nowhere or its block was
  // never allocated.
  FileNode* RawNode(uint32_t number);
  const FileNode* RawNode(uint32_t number) const;
  bool BlockAllocated(uint32_t block) const { return block < kBlockCount && blocks_[block]; }

  // Inserts `node` (number 0: the next free number) and returns its number, or 0 when the
  // number is refused or its block cannot be allocated. With `link`, the node joins its
  // live parent's child list and a file adds itself to its ancestors' counts. Outside the
  // carved-file table (fs_type 14) a named file gets the catalogue's type code for its
  // extension.
  uint32_t AddNode(FileNode node, bool link, FsType fsType = FsType::None);
  // Moves a node to the free number `to`, keeping its parent's and children's links.
  bool MoveNode(uint32_t from, uint32_t to);
  uint32_t CountLive(bool includeHidden = false) const;
  // Frees every node and every block; the table is empty afterwards.
  void FreeTable();
  // Compacts this table, then gives `target` its own copy of every node. False when this
  // table is empty.
  bool CopyTable(NodeTable& target, FsType fsType);

  // The root (5, ".") and "FileLost" (4), without linking.
  void CreateRootAndLost();
  // A linked directory with the next free number; 0 when refused.
  uint32_t MakeDirectory(uint32_t parent, std::u16string name, NodeKind kind);
  // The folder made under the root for a directory run found on FAT or exFAT: "Dir"
  // followed by the run's cluster number, starting at the run's sector.
  uint32_t MakeRunPlaceholder(uint64_t cluster, uint64_t lba);

  // Rebuilds every child list from the parent numbers. With placeholders, an item whose
  // parent is missing, is no directory, or whose parent chain never reaches the root goes
  // into a folder "Dir%08u" (the parent number it names) under "FileLost". The partition
  // record's LinkTree then runs the installed recycle-bin repair.
  void LinkTree(bool createPlaceholders, FsType fsType = FsType::None);
  void AdoptPlaceholders(std::span<const FoundDir> foundDirs);
  void MergeTwinDirs();
  void SplitLostFolder();
  // Keeps only live (`keepLive`) or only deleted items, working down from the root, then
  // sets listing_mode and compacts.
  void PickByState(bool keepLive, FsType fsType);
  // Splits a scanned partition: `deletedTree` receives a copy reduced to the deleted items
  // and this table keeps the live ones. False when the copy could not be made (this table
  // is still reduced to its live items).
  bool SplitLiveDeleted(NodeTable& deletedTree, FsType fsType);
  // Drops the files that the setting ShowAllFile and `accept` do not keep, and the
  // directories left without any kept file, recounting every directory on the way.
  PruneResult PruneAndCount(uint32_t number, const TypeAccept& accept);
  void CompactTable(FsType fsType);

  // The ancestor directly below the root, following parents from `number`; nullopt when the
  // chain ends elsewhere or loops.
  std::optional<uint32_t> TopAncestor(uint32_t number) const;

  // Calls fn(FileNode&) for every live node in number order.
  template <typename Fn>
  void ForEachNode(Fn&& fn, bool includeHidden = false) {
    for (uint32_t n = 1; n < next_number_; ++n)
      if (FileNode* node = LookupNode(n, includeHidden)) fn(*node);
  }

 private:
  FileNode* SlotFor(uint32_t number, bool allocate);
  bool Occupied(uint32_t number) const { return LookupNode(number, true) != nullptr; }
  void FreeNode(uint32_t number);
  void FreeSubtree(uint32_t number);
  // Keeps the kept part of the tree below `number`; false when `number` itself is freed.
  bool PickSubtree(uint32_t number, bool keepLive, bool isRoot);

  // One block of nodes in a tracked allocation, so node memory shows in the engine's
  // memory accounting.
  class Block {
   public:
    Block() = default;
    ~Block() { reset(); }
    Block(Block&& other) noexcept
        : nodes_(std::exchange(other.nodes_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    void Allocate(uint32_t count);
    void reset();
    explicit operator bool() const { return nodes_ != nullptr; }
    FileNode& operator[](size_t i) const { return nodes_[i]; }

   private:
    FileNode* nodes_ = nullptr;
    uint32_t count_ = 0;
  };

  std::array<Block, kBlockCount> blocks_;
  uint32_t next_number_ = 0;
};

// The recycle-bin repair that ends LinkTree with placeholders, installed by its owner; it
// reads the info files from the partition's device.
using RecycleBinRepair = void (*)(PartInfo& part);
void InstallRecycleBinRepair(RecycleBinRepair repair);

// The same operations on a partition record, which holds the table and the fs_type that
// some of them read. A record without a table gets an empty one where one is needed.
NodeTable& TableOf(PartInfo& part);
FileNode* LookupNode(PartInfo& part, uint32_t number, bool includeHidden = false);
const FileNode* LookupNode(const PartInfo& part, uint32_t number, bool includeHidden = false);
uint32_t AddNode(PartInfo& part, FileNode node, bool link);
bool MoveNode(PartInfo& part, uint32_t from, uint32_t to);
uint32_t CountLive(const PartInfo& part);
// Frees the table and the other buffers the record owns (allocation table, cluster
// bitmap, $MFT extents).
void FreeTable(PartInfo& part);
// Compacts the source, then makes `target` a copy of the record with its own table. False
// (and `target` untouched) when the source table is empty.
bool CopyTable(PartInfo& source, PartInfo& target);
void CreateRootAndLost(PartInfo& part);
uint32_t MakeDirectory(PartInfo& part, uint32_t parent, std::u16string name, NodeKind kind);
void LinkTree(PartInfo& part, bool createPlaceholders);
void AdoptPlaceholders(PartInfo& part, std::span<const FoundDir> foundDirs);
void MergeTwinDirs(PartInfo& part);
void SplitLostFolder(PartInfo& part);
void PickByState(PartInfo& part, bool keepLive);
// The live/deleted split of a scanned partition: `deletedTree` becomes a copy of the
// record reduced to the deleted items; false when that copy could not be made.
bool SplitLiveDeleted(PartInfo& part, PartInfo& deletedTree);
PruneResult PruneAndCount(PartInfo& part, uint32_t number, const TypeAccept& accept);
void CompactTable(PartInfo& part);

}  // namespace salvor
