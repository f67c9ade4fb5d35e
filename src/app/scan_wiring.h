// Connects the file-system parsers to the scan engine; both front ends call it once.
#pragma once

#include "results/result_set.h"

namespace salvor::app {

// The scan reaches the file systems through its own parser table; a type nobody has
// installed there is served by the file-system dispatcher, whose per-scan lists the scan
// empties between its live listing and its final parse.
void ConnectFileSystemsToScan();

// Gives a front end's result set its classification views, which stop sorting once the
// scan filling the set is stopped.
void ConnectViews(ResultSet& results);

}  // namespace salvor::app
