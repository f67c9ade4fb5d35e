// The reader: reads the device block by block in the schedule's order into the ring, and
// re-opens a device that went away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/sector_reader.h"
#include "scan/scan_session.h"

namespace salvor {

// Reads one block into `scan_block`, re-opening the device when it went away.
void ReadBlock(ScanSession& session, DiskHandle& handle, uint64_t lba, uint8_t* scan_block);

// After the read loop: the warning when at least one read in twenty failed, naming the
// blocks that had bad sectors and the exact amount lost; "" otherwise.
std::u16string ReadErrorText(uint64_t failures, uint64_t failedSectors, uint64_t attempts,
                             bool usb);

// The reader thread: prepares the session (a saved scan, the schedule), starts the
// examiner and reads until the schedule is done or the scan is stopped.
void ReaderThread(std::shared_ptr<ScanSession> session);

}  // namespace salvor
