// The live rebuilding of NTFS volumes from loose FILE records: blocks holding FILE
// records wait in the scan's list until the examined blocks around them show that their
// run of blocks is complete, and each complete run is handed to the rebuilder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "carving/hit_entry.h"
#include "scan/blocks.h"
#include "scan/schedule.h"
#include "scan/sector_handler.h"

namespace salvor {

class FileRunList {
 public:
  // Empties the pending list.
  void Clear();
  size_t PendingBlocks() const;

  // One examined block at `lba`: with FILE records (code 224) it joins the pending list;
  // without, the complete runs of pending blocks directly in front of it and directly
  // behind it are taken out, and their FILE-record hits are answered in block order, one
  // list per run (the run in front first). A run is complete when the block beyond its
  // far end has been examined or lies outside `range`.
  std::vector<HitList> Block(uint64_t lba, const HitList& blockHits, const BlockMap& map,
                             SweepRange range);

  struct PendingBlock {
    uint32_t records = 0;
    HitList file_hits;  // copies of the block's code-224 hits
  };

 private:
  mutable std::mutex lock_;
  std::map<uint64_t, PendingBlock> pending_;
};

// ExamineBlock's step for loose FILE records: the complete runs, less the records inside
// known $MFT extents, become volumes that go to the scan's result set at once.
void LooseFileRecords(const BlockContext& block, const BlockMap& map);

}  // namespace salvor
