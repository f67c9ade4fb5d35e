// The scan settings record, its defaults and the checks of the advanced-settings dialog,
// the file-type selection of its file page, and the switches decided when a scan starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/catalogue.h"
#include "device/part_info.h"

namespace salvor {

// Recovery modes (PartInfo::scan_mode).
enum ScanModeValue : uint32_t {
  kModeDeep = 1,
  kModeDeleted = 2,
  kModeFormatted = 3,
  kModeUsb = 4,
  kModeRecycleBin = 5,
  kModeLostPartition = 6,
};

// Modes 2 and 5 read only what the file system asks for and never sweep.
inline bool IsQuickMode(uint32_t mode) {
  return mode == kModeDeleted || mode == kModeRecycleBin;
}

// The device-window view each mode lists (see BuildDeviceList); 0 for an unknown mode.
uint32_t ModeDeviceView(uint32_t mode);
// "deep", "deleted", "formatted", "usb", "recycle", "lost-partition" or "1".."6";
// nothing for anything else.
std::optional<uint32_t> ParseModeName(std::string_view name);
const char* ModeName(uint32_t mode);

// Option values: 0 off, 1 on, 2 and above off and locked.
inline bool OptionOn(uint8_t value) {
  return value == 1;
}

// Which file types' carved hits the end of a scan keeps, by type code; the settings
// dialog's file page works on a copy.
struct TypeSelection {
  std::array<uint8_t, kTypeEntryCount> flags{};  // 1 selected, 0 not
  // Whether every type 36..176 is selected.
  bool AllSelected() const;
  static TypeSelection AllOn();
  bool operator==(const TypeSelection&) const = default;
};

struct ScanSettings {
  uint64_t scan_start = 0;
  uint64_t scan_size = 0;
  uint64_t priority_start = 0;
  uint64_t priority_size = 0;
  uint8_t cluster_aligned = 0;
  uint8_t show_all_files = 1;
  uint8_t analyze_fat = 1;
  uint8_t analyze_ntfs = 1;
  uint8_t analyze_exfat = 1;
  uint8_t analyze_gpt = 1;
  uint8_t reread_on_error = 0;
  uint8_t precise_office = 1;
  uint8_t repair_names = 0;
  uint8_t remove_duplicates = 0;
  uint8_t show_while_scanning = 1;
  uint8_t rebuild_from_loose = 1;
  TypeSelection types = TypeSelection::AllOn();

  bool operator==(const ScanSettings&) const = default;
};

// The settings of a first scan of `device` in `mode`: the whole device, no priority range.
ScanSettings FirstScanSettings(uint32_t mode, const PartInfo& device);

// The settings the next scan starts with, which a front end keeps between its scans: the
// record the first scan fills with defaults and later scans carry forward, and whether
// the settings dialog comes before a scan. Each front end owns one, so two never share
// options or file types; used from one thread.
class NextScanSettings {
 public:
  // The first scan gets the defaults (with the file types chosen so far); later scans
  // keep the user's options, file types and priority range but always take the scan
  // range from the new target. Stores the result.
  ScanSettings For(uint32_t mode, const PartInfo& device);
  // The dialog's accepted settings become the record.
  void Set(const ScanSettings& settings);
  const ScanSettings& Record() const { return record_; }
  // Whether a scan has filled the record.
  bool Filled() const { return filled_; }
  // The file types the next scan keeps (the command line's --types).
  void SetTypes(const TypeSelection& types) { record_.types = types; }
  // The device window's scan-parameters check box.
  void SetShowBeforeScan(bool show) { show_before_scan_ = show; }
  bool ShowBeforeScan() const { return show_before_scan_; }

 private:
  ScanSettings record_;
  bool filled_ = false;
  bool show_before_scan_ = false;
};

// The priority range clipped into the scan range.
void ClampPriority(ScanSettings& settings);

// Whether found files may be sorted into the by-type and by-date views: too little memory
// for a large device says no. No memory status means yes.
bool ClassifyAllowedFor(std::optional<uint64_t> available_mib, uint64_t device_sectors);

// The text that tells the user what the device window's scan-parameters check box means.
std::u16string ShowSettingsBeforeScanText(bool show);

// ---- The settings dialog's general page -----------------------------------------------

enum class SettingsField { kScanStart, kScanSize, kPriorityStart, kPrioritySize };

// The four number fields as typed.
struct SettingsFieldTexts {
  std::u16string scan_start;
  std::u16string scan_size;
  std::u16string priority_start;
  std::u16string priority_size;
};

SettingsFieldTexts FieldTextsOf(const ScanSettings& settings);
// At most 12 characters, all decimal digits; empty is 0.
bool ValidNumberField(std::u16string_view text);
// The size beside a field: "%u(GB)" of value / 2^21, "0(GB)" for three characters or fewer.
std::u16string FieldGibText(std::u16string_view text);
// The warning shown while typing an invalid field; "" when the field is valid.
std::u16string TypingError(SettingsField field, std::u16string_view text);
// The checks of OK in order; the text of the first failure, nothing when all pass.
std::optional<std::u16string> CheckFieldsOnOk(const SettingsFieldTexts& fields);

// The check boxes in record order (cluster_aligned .. remove_duplicates, show_while_scanning).
struct OptionChecks {
  std::array<bool, 11> checked{};
};
OptionChecks ChecksOf(const ScanSettings& settings);
// OK: the fields parsed (they must have passed CheckFieldsOnOk), ClampPriority, and every
// option below 2 takes its check box; locked options keep their value. Nothing when a
// field does not pass.
std::optional<ScanSettings> AcceptSettingsDialog(const ScanSettings& current,
                                                 const SettingsFieldTexts& fields,
                                                 const OptionChecks& checks);

// ---- The settings dialog's file page ---------------------------------------------------

class FileTypePage {
 public:
  struct TypeItem {
    uint32_t code = 0;
    std::u16string label;  // description "   (" extension list ")"
  };
  struct CategoryItem {
    uint32_t id = 0;
    std::u16string label;
    std::vector<TypeItem> types;
  };

  // Categories 6..12 in id order and under each its types 36..176 in code order.
  FileTypePage(const Catalogue& catalogue, const TypeSelection& selection);

  const std::vector<CategoryItem>& Items() const { return items_; }
  // 1 when none of its types is unselected (also with no types), 0 when none is
  // selected, 2 when some are.
  uint32_t CategoryFlag(uint32_t category) const;
  uint32_t TypeFlag(uint32_t code) const;
  // A category click sets every type of it to 1 (when the category was 0 or 2) or to 0.
  void ClickCategory(uint32_t category);
  void ClickType(uint32_t code);
  // The copy as edited; OK puts it into the accepted settings.
  const TypeSelection& Selection() const { return selection_; }

 private:
  const CategoryItem* Find(uint32_t category) const;
  std::vector<CategoryItem> items_;
  TypeSelection selection_;
};

}  // namespace salvor
