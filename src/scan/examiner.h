// The examiner: takes the blocks out of the ring, offers every sector to the handlers, and
// once every block has been examined runs the end of the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/part_info.h"
#include "scan/scan_session.h"
#include "scan/sector_handler.h"

namespace salvor {

// Whether the device qualifies for a SectorFillMap, and the fill value of one sector.
bool WantsFillMap(const PartInfo& device);
uint8_t SectorFill(const uint8_t* sector);

// Examines one block taken from the ring.
void ExamineBlock(ScanSession& session, const uint8_t* scan_block,
                  const std::vector<std::shared_ptr<SectorHandler>>& handlers);

// The examiner thread.
void ExaminerThread(std::shared_ptr<ScanSession> session);

}  // namespace salvor
