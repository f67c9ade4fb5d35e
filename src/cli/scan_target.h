// Turning the TARGET and --mode of the scanning commands into a scan request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persist/scan_saves.h"
#include "scan/scan_request.h"

namespace CLI {
class App;
}

namespace salvor::cli {

// An image file gets deep recovery, a folder or a mounted volume deleted-file recovery,
// unless `mode_text` names a mode. Returns kExitDone, or prints why and returns the exit
// status (a missing target fails, an unknown mode is a usage error).
int ResolveScanRequest(const std::string& target_text, const std::string& mode_text,
                       ScanTarget& target, uint32_t& mode);

// `scan --resume SAVE`: the saved scan (its number in `salvor saves` or its data file's
// name) and the target it continues: `target_text` when given, else the saved device or
// image. Prints why and returns the exit status when the save or its target is missing.
int ResumeRequest(const std::string& save_text, const std::string& target_text,
                  const std::string& mode_text, ScanTarget& target, uint32_t& mode);
// A listed save by its number in `salvor saves` or its data file's name.
std::optional<ListedSave> FindListedSave(const ScanSaveStore& store, const std::string& text);

// Whether this is the clone edition, which turns every scan into cloning.
bool CloneEdition();

// The TARGET and --mode options the scanning commands share.
void AddTargetAndModeOptions(CLI::App& sub, std::string& target_text, std::string& mode_text);

// The --types option: a comma-separated list of file-type extensions (jpg, pdf) and
// category names (Photos, Documents), as the file page selects them.
void AddTypesOption(CLI::App& sub, std::string& types_text);
// Makes `types_text` the type selection `next` gives the scan (every type when it is
// empty). Prints the first word that names nothing and returns kExitUsage.
int ApplyTypeList(const std::string& types_text, NextScanSettings& next);

}  // namespace salvor::cli
