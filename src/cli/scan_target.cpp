#include "cli/scan_target.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/texts.h"
#include "cli/commands.h"
#include "cli/target_disk.h"
#include "device/enumeration.h"
#include "platform/platform.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

int ResolveScanRequest(const std::string& target_text, const std::string& mode_text,
                       ScanTarget& target, uint32_t& mode) {
  const std::u16string path = platform::FromNativePath(target_text);
  std::error_code ec;
  const auto status = std::filesystem::status(target_text, ec);
  if (ec || !std::filesystem::exists(status)) {
    PrintError(target_text + ": no such file or device");
    return kExitFailed;
  }
  uint32_t default_mode = kModeDeep;
  if (std::filesystem::is_regular_file(status)) {
    target = ScanTarget::Image(path);
  } else if (std::filesystem::is_directory(status)) {
    // The folder's volume comes from the device list.
    std::vector<PartInfo> list;
    EnumerateDevices(0, list);
    target = ScanTarget::Folder(path);
    default_mode = kModeDeleted;
  } else {
    auto entry = BlockDeviceEntry(path);
    if (!entry) {
      PrintError(target_text + ": cannot open for reading");
      return kExitFailed;
    }
    if (entry->Kind == kKindVolume) default_mode = kModeDeleted;
    target = ScanTarget::Entry(std::move(*entry));
  }
  mode = default_mode;
  if (!mode_text.empty()) {
    auto parsed = ParseModeName(mode_text);
    if (!parsed) {
      PrintError("unknown mode \"" + mode_text +
                 "\" (deep, deleted, formatted, usb, recycle, lost-partition or 1-6)");
      return kExitUsage;
    }
    mode = *parsed;
  }
  if (mode == kModeRecycleBin && target.type != ScanTarget::Type::kEntry) mode = kModeDeleted;
  return kExitDone;
}

bool CloneEdition() {
  return BaseValue(u"Version") == u"DiskClone";
}

void AddTargetAndModeOptions(CLI::App& sub, std::string& target_text, std::string& mode_text) {
  sub.add_option("TARGET", target_text, "Block device, partition, image file or folder")
      ->required();
  sub.add_option("--mode", mode_text,
                 "deep, deleted, formatted, usb, recycle, lost-partition (or 1-6); default: "
                 "deep for images and disks, deleted for mounted volumes")
      ->check(CLI::Validator(
          [](std::string& value) {
            return value.empty() ? std::string("a mode must be named") : std::string();
          },
          "MODE"));
}

}  // namespace salvor::cli
