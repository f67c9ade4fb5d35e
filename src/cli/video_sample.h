// The --video-sample option of the scanning commands: a known-good clip from the same
// camera chooses the sample detectors of the MP4/MOV rebuilding.
#pragma once

#include <string>

#include "app/startup.h"

namespace CLI {
class App;
}

namespace salvor::cli {

void AddVideoSampleOption(CLI::App& sub, std::string& sample_path);

// Before start-up: probes the clip at `sample_path` ("" does nothing) and makes the run the
// MovRepair edition with the detectors the clip chose; prints them on stderr. A clip that
// cannot be used, or another --edition, is a usage error: prints why, returns kExitUsage.
int ApplyVideoSample(const std::string& sample_path, app::StartupOptions& options);

}  // namespace salvor::cli
