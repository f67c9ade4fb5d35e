// What a found run of exFAT directory entries (code 231) carries once measured.
#pragma once

#include "carving/carved_hit.h"
#include "fs/exfat/exfat_dir_run.h"

namespace salvor {

// The run's summary, kept as the hit's annotation, from which lost exFAT volumes are
// rebuilt. It travels in the annotation slot of a carved hit; its naming texts stay empty.
struct ExfatDirNote final : FileAnnotation {
  ExfatDirSummary summary;
};

}  // namespace salvor
