// The scan pipeline: the reader thread reads the current device in 8 MiB blocks by a
// schedule and puts them into an eight-slot ring; the examiner thread takes them out and
// offers every sector to the registered handlers. When reading has ended and every block
// has been examined, the end of the scan turns the hits into partitions and files.
#pragma once

#include "scan/blocks.h"
#include "scan/examiner.h"
#include "scan/reader.h"
#include "scan/scan_control.h"
#include "scan/scan_end.h"
#include "scan/scan_session.h"
#include "scan/schedule.h"
#include "scan/sector_handler.h"
