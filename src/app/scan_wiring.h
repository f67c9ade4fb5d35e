// Connects the file-system parsers to the scan engine; both front ends call it once.
#pragma once

namespace salvor::app {

// The scan reaches the file systems through its own parser table; a type nobody has
// installed there is served by the file-system dispatcher, whose per-scan lists the scan
// empties between its live listing and its final parse.
void ConnectFileSystemsToScan();

}  // namespace salvor::app
