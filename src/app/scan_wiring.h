// Connects the file-system parsers to the scan engine; both front ends call it once.
#pragma once

#include <memory>

#include "results/result_set.h"
#include "scan/scan_session.h"

namespace salvor {
class CloneJob;
}  // namespace salvor

namespace salvor::app {

// The scan reaches the file systems through its own parser table; a type nobody has
// installed there is served by the file-system dispatcher, whose per-scan lists the scan
// empties between its live listing and its final parse.
void ConnectFileSystemsToScan();

// What both front ends lend every scan they start: saves, the clone edition (which turns
// a started scan into cloning) and the video editions (which scan on their own handling
// thread); `main_window`: the desktop program, which shows the video reassembly note.
// `clone`: the job a clone edition's scan clones with, for a front end that reads its image
// path and outcome afterwards; null lends a job of its own.
ScanServices FrontEndScanServices(bool main_window = false,
                                  std::shared_ptr<CloneJob> clone = nullptr);

// Gives a front end's result set its classification views, which stop sorting once the
// scan filling the set is stopped; each front end does so for every result set it owns.
void ConnectViews(ResultSet& results);

}  // namespace salvor::app
