// The result set: every partition's found-file table in numbered slots, the display mode
// of the results window, and the windows that are told when something changes.
//
// Threads: the scan, listing or loader thread appends slots and carved files while the
// user interface reads and toggles. One results lock guards the slot list and the child
// lists: readers share it, appends and resets take it alone. Tables are held by
// shared_ptr, so a node handed out by GetNode keeps its table alive even when Reset or
// Rebuild drops the slot meanwhile. Change events go to the host after the lock is
// released, so a listener that reads the set on receipt never waits for the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/host.h"
#include "device/part_info.h"
#include "device/status_mailbox.h"
#include "results/node_table.h"

namespace salvor {

// Display modes of the results window.
enum DisplayMode : int32_t {
  kModePartitionTrees = -2,
  kModeFilterResults = -1,
  kModeByType = 0,
  kModeByCreated = 1,
  kModeByModified = 2,
};

// How the user interface and the recovery writer address a node: never by pointer.
struct NodeRef {
  static constexpr uint32_t kViewRef = 0x10000;  // plus a view index 0..2

  uint32_t slot_ref = 0;  // slot index 0..4095, or kViewRef + view
  uint32_t number = 0;

  static NodeRef Slot(uint32_t slot, uint32_t number) { return {slot, number}; }
  static NodeRef View(uint32_t view, uint32_t number) { return {kViewRef + view, number}; }
  bool IsView() const { return slot_ref >= kViewRef; }
  uint32_t ViewIndex() const { return slot_ref - kViewRef; }
  bool operator==(const NodeRef&) const = default;
};

// The sender of a change that no registered window made.
inline constexpr ListenerId kNoSender = 0;

struct FileCount {
  uint32_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const FileCount&) const = default;
};

// The three classification views live beside the slots; their tables and algorithms are
// installed by their owner. Every call is made with the results lock held (exclusively
// for Init, Clear and ClassifySlot, shared for the rest), so an implementation must not
// call back into the ResultSet.
class ResultViews {
 public:
  virtual ~ResultViews() = default;
  virtual void Clear() = 0;
  virtual void Init() = 0;
  // Enters the files of `slots[slot]` into the views and recomputes their totals.
  // Progress goes to `status` when there is one.
  virtual void ClassifySlot(std::span<const std::shared_ptr<PartInfo>> slots, uint32_t slot,
                            StatusMailbox* status) = 0;
  // The node a view entry stands for (slot index and number); nullopt for a free entry.
  virtual std::optional<NodeRef> Target(uint32_t view, uint32_t number) const = 0;
  // The view entry's parent; the root (5) is its own parent; nullopt for a free entry.
  virtual std::optional<uint32_t> Parent(uint32_t view, uint32_t number) const = 0;
  virtual std::vector<uint32_t> ChildrenOf(uint32_t view, uint32_t number) const = 0;
  virtual uint32_t FileTotal(uint32_t view) const = 0;
};

// Answers the mount point (or drive letter) under which a scanned volume is mounted right
// now; nullopt when it is no longer present as the same volume. Installed by the device
// layer's owner; without one, every volume is labelled by its label alone.
using VolumePresence = std::function<std::optional<std::u16string>(const PartInfo& part)>;

// A carved file into a carved-file table below its type or group folder (node.parent),
// making that folder and its category folder on first use; the number given, or 0.
uint32_t AddCarvedNode(NodeTable& table, FileNode node);

class ResultSet {
 public:
  static constexpr uint32_t kSlotLimit = 4096;
  static constexpr uint32_t kCarvedSlot = 3;
  static constexpr uint32_t kFirstPartitionSlot = 4;
  static constexpr uint32_t kCarvedFirstNumber = 233;

  ResultSet();
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // Starts empty: display mode -2 and slots 0..3 as Reset makes them. `classify` turns the
  // classification views on (the setting ClassifyFile and the scan's ClassifyAllowed).
  void Reset(bool classify = false);
  // Whether the scan filling the set still runs or stops (not the quiet time between the
  // end of reading and the end processing): the scan that starts filling it says how to
  // tell.
  void SetScanBusy(std::function<bool()> busy);
  bool ScanBusy() const;
  // The device the listed files lie on: the scan or listing that fills the set names it at
  // its start, and previews and recovery read the files through it (Reset leaves it).
  void SetDevice(PartInfo device);
  PartInfo Device() const;
  // Where sorting into the views posts its progress: the mailbox of the scan filling the
  // set, named at its start (null: nowhere; Reset leaves it).
  void SetStatus(std::shared_ptr<StatusMailbox> status);
  // Set when the scan filling the set is stopped (the views stop sorting); Reset clears it.
  void SetStopRequested(bool stop) { stop_requested_.store(stop); }
  bool StopRequested() const { return stop_requested_.load(); }
  // Appends a scanned partition as the next slot (4 and up) after pruning it with
  // `accept` (all types when empty) and compacting it. Nothing is added (nullopt) when no
  // file is left or all 4,096 slots are used. Takes over the record; its table is not
  // copied.
  std::optional<uint32_t> AddPartition(PartInfo partition, bool notify,
                                       const TypeAccept& accept = {});
  // A carved file into slot 3 below its type or group folder (node.parent); the number
  // given to it, or 0 when it could not be inserted.
  uint32_t AddCarvedFile(FileNode node);
  // Reset, then every record in order: fs_type 14 replaces slot 3, the others go through
  // AddPartition. One rebuilt event at the end. Keeps the classification setting.
  void Rebuild(std::vector<PartInfo> partitions, const TypeAccept& accept = {});

  uint32_t SlotCount() const;
  // The slot's record (its table stays alive while the pointer is held); null beyond the
  // last slot. Read its table under ReadLock: another thread may be appending to slot 3.
  std::shared_ptr<const PartInfo> Slot(uint32_t slot) const;
  // Snapshot of every slot's record.
  std::vector<std::shared_ptr<const PartInfo>> Slots() const;

  // A live node (named, not hidden); in display mode -1 only nodes with FilterMatch. The
  // pointer shares ownership of the node's table. Fields other than the child list and
  // the directory totals do not change while it is held; read children through Children.
  std::shared_ptr<FileNode> GetNode(NodeRef ref) const;
  // Children in display order, leaving out the root's self-reference, hidden and nameless
  // nodes, nodes the filter hides and, with `onlyWithFiles`, nodes without children.
  std::vector<uint32_t> Children(NodeRef ref, bool onlyWithFiles) const;
  // The chain of numbers from the node up to the root, both included; empty when the node
  // is not live or its chain does not reach the root.
  std::vector<uint32_t> PathTo(uint32_t slot, uint32_t number) const;

  // Checked -> Unchecked, Unchecked or Partial -> Checked, copied to every node below;
  // the ancestors follow their children. False when `ref` resolves to no node.
  bool ToggleCheck(NodeRef ref, ListenerId sender = kNoSender);
  // Every live node of slots 3 and up becomes Checked.
  void SelectAll();
  // Files (never directories) whose state is not Unchecked, below `ref` or in every slot
  // from 3 upward; a file reference counts itself.
  FileCount CountChecked(NodeRef ref) const;
  FileCount CountAllChecked() const;
  // Every file below `ref`, checked or not.
  FileCount CountFiles(NodeRef ref) const;
  // Slots from 3 upward whose root is Checked or Partial and passes the filter.
  std::vector<uint32_t> CheckedRoots() const;

  int32_t GetDisplayMode() const;
  // Stores -2..2 (other values are refused: false) and tells the listeners.
  bool SetDisplayMode(int32_t mode, ListenerId sender = kNoSender);
  // Refuses an empty name and a reference GetNode does not resolve.
  bool RenameNode(NodeRef ref, std::u16string newName, ListenerId sender = kNoSender);

  // Listeners get every change event except those they caused themselves.
  void Register(ListenerId window);
  void Unregister(ListenerId window);
  // Changes made outside the set, told to every registered window except `sender`
  // through the host.
  void NotifyDirectoryOpened(NodeRef dir, ListenerId sender = kNoSender) const;
  void NotifyThumbnailReady(NodeRef node, ListenerId sender = kNoSender) const;
  void NotifyRebuilt(uint32_t slot, ListenerId sender = kNoSender) const;
  void NotifyFilterReady(uint32_t lastSlot, ListenerId sender = kNoSender) const;

  bool ClassificationOn() const;
  // Installs the classification views (null: none) and the volume-presence answer.
  void SetViews(std::shared_ptr<ResultViews> views);
  void SetVolumePresence(VolumePresence presence);
  // Recomputes the label (the root's name) of every slot from 3 upward, e.g. after the
  // device list changed.
  void RefreshLabels();

  // For walks over the tables of several slots at once: while held, no slot is dropped
  // and no child list changes.
  std::shared_lock<std::shared_mutex> ReadLock() const;

 private:
  struct Resolved {
    NodeTable* table = nullptr;
    FileNode* node = nullptr;
    std::shared_ptr<PartInfo> part;
  };
  Resolved ResolveLocked(NodeRef ref, bool applyFilter) const;
  std::vector<NodeRef> ChildRefsLocked(NodeRef ref) const;
  std::optional<NodeRef> ParentRefLocked(NodeRef ref) const;
  std::vector<uint32_t> ChildrenLocked(NodeRef ref, bool onlyWithFiles) const;
  FileCount CountLocked(NodeRef ref, bool onlyChecked) const;
  void ResetLocked();
  std::optional<uint32_t> AppendLocked(std::shared_ptr<PartInfo> part, bool& firstResults);
  void ReplaceCarvedLocked(std::shared_ptr<PartInfo> part);
  void LabelSlotLocked(uint32_t slot);
  void CollectLocked(NodeRef ref, std::vector<NodeRef>& out) const;
  // Calls `tell` with the host for every registered window except `sender`.
  void TellListeners(ListenerId sender, const std::function<void(Host&, ListenerId)>& tell) const;

  mutable std::shared_mutex lock_;  // the results lock
  std::mutex check_lock_;           // one check toggle at a time
  std::vector<std::shared_ptr<PartInfo>> slots_;
  std::shared_ptr<ResultViews> views_;
  VolumePresence presence_;
  bool classify_ = false;
  std::atomic<int32_t> display_mode_{kModePartitionTrees};
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex busy_lock_;
  std::function<bool()> scan_busy_;
  mutable std::mutex device_lock_;
  PartInfo device_;
  std::shared_ptr<StatusMailbox> status_;

  mutable std::mutex listener_lock_;
  std::vector<ListenerId> listeners_;
};

// Slot labels: the name given to a slot's root.
std::u16string ViewLabel(uint32_t view, uint32_t fileTotal);
std::u16string PartitionLabel(uint32_t slot, const PartInfo& part, uint32_t fileTotal,
                              const std::optional<std::u16string>& mountedAs);
// A directory's label in the trees: "%s     (%u %s)" with its file count.
std::u16string DirectoryLabel(const FileNode& dir);

}  // namespace salvor
