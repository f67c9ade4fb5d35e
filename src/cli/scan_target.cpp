/*
 * Turns the TARGET and --mode text of the scanning commands into a ScanTarget and a mode, and the
 * --types text into a type selection. The kind of target comes from the file system status: a
 * regular file becomes an image, a directory a folder, and anything else must be a block device
 * found in the enumerated device list. Images and disks default to deep recovery, folders and
 * volumes to deleted files. Each word of --types is matched against the file-type table's
 * extensions, then against category names.
 */
#include "cli/scan_target.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/scan_control.h"
#include "base/strings.h"
#include "base/texts.h"
#include "carving/catalogue.h"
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
  // A failed status call and a missing path both end here with the same message.
  if (ec || !std::filesystem::exists(status)) {
    PrintError(target_text + ": no such file or device");
    return kExitFailed;
  }
  uint32_t default_mode = kModeDeep;
  if (std::filesystem::is_regular_file(status)) {
    // Absolute, so that a saved scan of it can be continued from anywhere.
    const auto absolute = std::filesystem::absolute(target_text, ec);
    // When the absolute path cannot be made, the path is used as given.
    target = ScanTarget::Image(ec ? path : platform::FromNativePath(absolute.string()));
  } else if (std::filesystem::is_directory(status)) {
    // The folder's volume comes from the device list.
    target = ScanTarget::Folder(path);
    target.devices = EnumeratedDevices();
    default_mode = kModeDeleted;
  } else {
    // Anything that is neither a file nor a directory must be found in the enumerated devices; a
    // volume defaults to deleted-file recovery, other entries keep deep.
    const auto devices = EnumeratedDevices();
    auto entry = BlockDeviceEntry(path, *devices);
    if (!entry) {
      PrintError(target_text + ": cannot open for reading");
      return kExitFailed;
    }
    if (entry->kind == PartKind::Volume) default_mode = kModeDeleted;
    target = ScanTarget::Entry(std::move(*entry));
    target.devices = devices;
  }
  mode = default_mode;
  // The option's validator rejects an explicitly empty --mode, so empty text here means --mode was
  // not given and the default stays.
  if (!mode_text.empty()) {
    auto parsed = ParseModeName(mode_text);
    if (!parsed) {
      PrintError("unknown mode \"" + mode_text +
                 "\" (deep, deleted, formatted, usb, recycle, lost-partition or 1-6)");
      return kExitUsage;
    }
    mode = *parsed;
  }
  // The recycle-bin listing reads the volumes of a disk, partition or image.
  if (mode == kModeRecycleBin && target.type != ScanTarget::Type::kEntry &&
      target.type != ScanTarget::Type::kImage)
    mode = kModeDeleted;
  return kExitDone;
}

bool CloneEdition() {
  return app::CloneEdition();
}

void AddTargetAndModeOptions(CLI::App& sub, std::string& target_text, std::string& mode_text) {
  sub.add_option("TARGET", target_text,
                 "Block device, partition, image file or folder; an image must be at least "
                 "8 MiB: pad a smaller one's copy with zeros (cp IMAGE COPY && truncate -s 8M "
                 "COPY)")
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

void AddTypesOption(CLI::App& sub, std::string& types_text) {
  sub.add_option("--types", types_text,
                 "Carve only these file types: extensions (jpg,pdf) or categories "
                 "(Photos,Documents), separated by commas; default: all");
}

namespace {
// The type codes one word of --types names: a type by its extension (the primary one or
// one of its list), else a category by its name; ASCII case is ignored.
std::vector<uint32_t> CodesNamed(const std::u16string& word) {
  std::vector<uint32_t> codes;
  for (const FileTypeEntry& row : TypeList(false)) {
    if (row.IsPlaceholder() || row.type_code > kLastFileType) continue;
    bool named = AsciiLower(row.extension) == word;
    std::u16string_view list = row.extension_list;
    // Walks the ";"-separated extension list. Example: list "jpeg;jpe" with word "jpe": "jpeg"
    // fails, five characters are dropped, find gives npos so the cut is 3, and "jpe" matches.
    while (!named && !list.empty()) {
      const size_t cut = std::min(list.find(u';'), list.size());
      named = AsciiLower(list.substr(0, cut)) == word;
      list.remove_prefix(std::min(cut + 1, list.size()));
    }
    if (named) codes.push_back(row.type_code);
  }
  // A word that names any extension never reaches the categories, even when a category has the
  // same name.
  if (!codes.empty()) return codes;
  for (const FileCategory& category : CategoryList(false)) {
    if (!category.name.empty() && AsciiLower(category.name) == word) return category.type_codes;
  }
  return codes;
}
}  // namespace

int ApplyTypeList(const std::string& types_text, NextScanSettings& next) {
  if (types_text.empty()) {
    next.SetTypes(TypeSelection::AllOn());
    return kExitDone;
  }
  TypeSelection selection;
  std::string_view rest = types_text;
  // Words are split on commas, trimmed of spaces and stripped of one leading dot, then lowercased:
  // " .JPG , Photos" gives "jpg" and "photos". Empty words, as in "jpg,,pdf", are skipped.
  while (!rest.empty()) {
    const size_t cut = std::min(rest.find(','), rest.size());
    std::string_view word = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (!word.empty() && word.front() == '.') word.remove_prefix(1);
    if (word.empty()) continue;
    const std::vector<uint32_t> codes = CodesNamed(AsciiLower(Utf8ToUtf16(word)));
    if (codes.empty()) {
      PrintError("--types: \"" + std::string(word) + "\" names no file type or category");
      return kExitUsage;
    }
    for (uint32_t code : codes) {
      // Codes outside the selection's flag array are ignored.
      if (code < selection.flags.size()) selection.flags[code] = 1;
    }
  }
  next.SetTypes(selection);
  return kExitDone;
}

}  // namespace salvor::cli
