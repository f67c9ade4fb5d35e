// The classification views: three trees of small entries over the partition slots of the
// result set (by file type, by creation date, by modification date). A view entry points
// at a real node, so a check mark set through a view is the one the recovery writer reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "results/result_set.h"

namespace salvor {

// One entry of a view: a folder stands for a directory node of slot 0, 1 or 2; a file for
// the real node in its partition slot.
struct ViewNode {
  uint32_t number = 0;  // 0: a free entry
  uint32_t parent = 0;  // the root (5) is its own parent
  std::vector<uint32_t> children;
  uint32_t slot = 0;    // the result-set slot of the node it stands for
  uint32_t target = 0;  // that node's number
};

// Entries addressed by number with the node tables' block scheme.
class ViewTable {
 public:
  static constexpr FsType kFsType = FsType::ViewTable;
  static constexpr uint32_t kTypeFirstFile = 233;
  static constexpr uint32_t kDateFirstFile = 25'080;

  ViewTable() = default;
  ViewTable(ViewTable&&) noexcept = default;
  ViewTable& operator=(ViewTable&&) noexcept = default;

  const ViewNode* Lookup(uint32_t number) const;
  ViewNode* Lookup(uint32_t number);
  uint32_t nextNumber() const { return next_number_; }
  uint32_t file_total = 0;
  std::u16string label;

 private:
  friend void ClearView(ViewTable& view);
  friend uint32_t AddViewNode(ViewTable& view, ViewNode node);
  friend void InitView(ViewTable& view, uint32_t index);
  ViewNode* SlotFor(uint32_t number, bool allocate);

  std::array<std::unique_ptr<ViewNode[]>, 64> blocks_;
  uint32_t next_number_ = 0;
};

// Empties the view and puts in its root {5, parent 5, slot = index, target 5}; the date
// views get every block their folder numbers need.
void InitView(ViewTable& view, uint32_t index);
void ClearView(ViewTable& view);
// Stores the entry (number 0: the next free number) and links it to its parent when the
// parent exists; the number, or 0 when refused.
uint32_t AddViewNode(ViewTable& view, ViewNode node);

// The day folder number of a packed time in a date view; nullopt for a time no folder
// holds (no time, years after 2039, months outside 1-12, days outside 1-31).
std::optional<uint32_t> DayFolderOf(uint32_t packed);
// The type folder of view 0 for a type code: doc/docx, xls/xlsx and ppt/pptx share one.
std::optional<uint32_t> TypeFolderOf(uint8_t typeCode);

void EnsureTypeFolder(ViewTable& byType, uint32_t code);
void EnsureDateFolder(ViewTable& byDate, uint32_t dayNumber);

using StopFlag = std::function<bool()>;

// Enters every live file of `slots[slot]` into the three views.
// Progress goes to `status` when there is one.
void ClassifyPartition(std::array<ViewTable, 3>& views,
                       std::span<const std::shared_ptr<PartInfo>> slots, uint32_t slot,
                       const StopFlag& stop = {}, StatusMailbox* status = nullptr);
// Recounts the files and bytes of every view folder into the folder nodes of slots 0-2,
// and each view's file total.
void ViewTotals(std::array<ViewTable, 3>& views, std::span<const std::shared_ptr<PartInfo>> slots,
                const StopFlag& stop = {});

// The views as the result set holds them.
class ClassificationViews : public ResultViews {
 public:
  explicit ClassificationViews(StopFlag stop = {}) : stop_(std::move(stop)) {}
  void Clear() override;
  void Init() override;
  void ClassifySlot(std::span<const std::shared_ptr<PartInfo>> slots, uint32_t slot,
                    StatusMailbox* status) override;
  std::optional<NodeRef> Target(uint32_t view, uint32_t number) const override;
  std::optional<uint32_t> Parent(uint32_t view, uint32_t number) const override;
  std::vector<uint32_t> ChildrenOf(uint32_t view, uint32_t number) const override;
  uint32_t FileTotal(uint32_t view) const override;

  const ViewTable& View(uint32_t view) const { return views_.at(view); }

 private:
  std::array<ViewTable, 3> views_;
  StopFlag stop_;
};

}  // namespace salvor
