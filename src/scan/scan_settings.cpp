/*
 * Covers the scan-settings logic behind the front ends: mode names and numbers, first and
 * follow-up settings for a device, and the settings dialog. On the dialog's general page, text
 * fields are checked as they are typed and again on OK, then parsed and clamped into a copy of the
 * record. Check-box options are mapped through one fixed member list, so reading and writing them
 * use the same order. On the file page, a TypeSelection is edited through category rows built once
 * from the catalogue.
 */
#include "scan/scan_settings.h"

#include <algorithm>

#include "base/strings.h"
#include "base/texts.h"
#include "platform/platform.h"

namespace salvor {

namespace {

constexpr size_t kMaxNumberChars = 12;
constexpr size_t kMinScanSizeChars = 5;

uint64_t ParseNumber(std::u16string_view text) {
  uint64_t value = 0;
  // Callers pass text that ValidNumberField accepted, so every character is a digit.
  for (char16_t c : text) value = value * 10 + static_cast<uint64_t>(c - u'0');
  return value;  // twelve digits never overflow
}

std::u16string NumberText(uint64_t value) {
  return Utf8ToUtf16(std::to_string(value));
}

}  // namespace

uint32_t ModeDeviceView(uint32_t mode) {
  switch (mode) {
    case kModeDeep:
      return 4;
    case kModeDeleted:
    case kModeFormatted:
    case kModeRecycleBin:
      return 1;
    case kModeUsb:
      return 3;
    case kModeLostPartition:
      return 2;
    default:
      return 0;
  }
}

// A name maps to its position plus one; for example "usb" gives 4. A single digit from '1' to '6'
// gives that number. Anything else gives nothing.
std::optional<uint32_t> ParseModeName(std::string_view name) {
  static constexpr const char* kNames[] = {"deep", "deleted", "formatted",
                                           "usb",  "recycle", "lost-partition"};
  for (uint32_t i = 0; i < 6; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '6') return uint32_t(name[0] - '0');
  return std::nullopt;
}

const char* ModeName(uint32_t mode) {
  static constexpr const char* kNames[] = {"deep", "deleted", "formatted",
                                           "usb",  "recycle", "lost-partition"};
  return mode >= 1 && mode <= 6 ? kNames[mode - 1] : "";
}

ScanSettings FirstScanSettings(uint32_t mode, const PartInfo& device) {
  ScanSettings s;
  // The first settings cover the whole device, with an empty priority range at its start. Quick
  // modes also get cluster_aligned 1 and show_all_files 2.
  s.scan_start = s.priority_start = device.start_lba;
  s.scan_size = device.sector_count;
  s.priority_size = 0;
  if (IsQuickMode(mode)) {
    s.cluster_aligned = 1;
    s.show_all_files = 2;
  }
  return s;
}

ScanSettings NextScanSettings::For(uint32_t mode, const PartInfo& device) {
  // On the first call the type selection is kept and everything else comes from FirstScanSettings.
  if (!filled_) {
    const TypeSelection types = record_.types;
    record_ = FirstScanSettings(mode, device);
    record_.types = types;
    filled_ = true;
    return record_;
  }
  ScanSettings s = record_;
  s.scan_start = device.start_lba;
  s.scan_size = device.sector_count;
  const uint64_t end = device.start_lba + device.sector_count;
  // The stored priority range survives only if it fits the new device. For example, start 2048 and
  // count 1000 give an end of 3048; a priority start of 3000 with size 100 does not fit (100 >
  // 48), so it resets to 2048 with size 0.
  const bool inside = s.priority_start >= device.start_lba && s.priority_start <= end &&
                      s.priority_size <= end - s.priority_start;
  if (!inside) {
    s.priority_start = device.start_lba;
    s.priority_size = 0;
  }
  record_ = s;
  return s;
}

void NextScanSettings::Set(const ScanSettings& settings) {
  record_ = settings;
  filled_ = true;
}

void ClampPriority(ScanSettings& s) {
  // The end saturates at UINT64_MAX instead of wrapping. For example, with scan start 100 and size
  // 50, a priority start of 20 becomes 100, and a priority size of 80 becomes 50.
  const uint64_t end =
      s.scan_size > UINT64_MAX - s.scan_start ? UINT64_MAX : s.scan_start + s.scan_size;
  if (s.priority_start < s.scan_start) s.priority_start = s.scan_start;
  if (s.priority_start > end) s.priority_start = end;
  if (s.priority_size > end - s.priority_start) s.priority_size = end - s.priority_start;
}

bool ClassifyAllowedFor(std::optional<uint64_t> available_mib, uint64_t device_sectors) {
  if (!available_mib) return true;
  // Counts units of 2^21 sectors (1 GiB at 512-byte sectors). For example, 800 MiB available and
  // 1500 units fail the second test. With 2000 MiB available, the limit is 2299 units.
  const uint64_t gib = device_sectors >> 21;
  const uint64_t avail = *available_mib;
  if (avail <= 500 && gib > 519) return false;
  if (avail <= 1000 && gib > 1199) return false;
  return gib <= 2299;
}

std::u16string ShowSettingsBeforeScanText(bool show) {
  return show ? GetText(u"ClickScanSetParam") : GetText(u"DisableScanParam");
}

// ---- General page ---------------------------------------------------------------------

SettingsFieldTexts FieldTextsOf(const ScanSettings& s) {
  return {NumberText(s.scan_start), NumberText(s.scan_size), NumberText(s.priority_start),
          NumberText(s.priority_size)};
}

bool ValidNumberField(std::u16string_view text) {
  if (text.size() > kMaxNumberChars) return false;
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

std::u16string FieldGibText(std::u16string_view text) {
  // Texts of three characters or fewer are under 1000 sectors, so they show 0. For example,
  // "4194304" shows 2(GB).
  if (text.size() <= 3 || !ValidNumberField(text)) return u"0(GB)";
  return Format16("%u(GB)", static_cast<unsigned>(ParseNumber(text) >> 21));
}

std::u16string TypingError(SettingsField field, std::u16string_view text) {
  if (ValidNumberField(text)) return {};
  switch (field) {
    case SettingsField::kScanStart:
      return GetText(u"ScanLbaErr");
    case SettingsField::kScanSize:
      return GetText(u"ScanRangeErr");
    case SettingsField::kPriorityStart:
      return u"优先扫描地址输入不合法!";
    case SettingsField::kPrioritySize:
      return u"优先扫描范围输入不合法!";
  }
  return {};
}

std::optional<std::u16string> CheckFieldsOnOk(const SettingsFieldTexts& f) {
  if (!ValidNumberField(f.scan_start)) return GetText(u"ScanLbaErr");
  if (!ValidNumberField(f.scan_size) || f.scan_size.size() < kMinScanSizeChars)
    return GetText(u"ScanSizeErr");
  if (!ValidNumberField(f.priority_start)) return std::u16string(u"优先扫描起始地址不合法!");
  if (!ValidNumberField(f.priority_size)) return std::u16string(u"优先扫描大小不合法!");
  return std::nullopt;
}

namespace {
// The options with a check box, in record order.
std::array<uint8_t ScanSettings::*, 11> CheckedOptions() {
  return {&ScanSettings::cluster_aligned,    &ScanSettings::show_all_files,
          &ScanSettings::analyze_fat,        &ScanSettings::analyze_ntfs,
          &ScanSettings::analyze_exfat,      &ScanSettings::analyze_gpt,
          &ScanSettings::reread_on_error,    &ScanSettings::precise_office,
          &ScanSettings::repair_names,       &ScanSettings::remove_duplicates,
          &ScanSettings::show_while_scanning};
}
}  // namespace

OptionChecks ChecksOf(const ScanSettings& s) {
  OptionChecks checks;
  const auto options = CheckedOptions();
  for (size_t i = 0; i < options.size(); ++i) checks.checked[i] = s.*options[i] == 1;
  return checks;
}

std::optional<ScanSettings> AcceptSettingsDialog(const ScanSettings& current,
                                                 const SettingsFieldTexts& fields,
                                                 const OptionChecks& checks) {
  // Any field error refuses the whole dialog, and nothing is parsed.
  if (CheckFieldsOnOk(fields)) return std::nullopt;
  ScanSettings s = current;
  s.scan_start = ParseNumber(fields.scan_start);
  s.scan_size = ParseNumber(fields.scan_size);
  s.priority_start = ParseNumber(fields.priority_start);
  s.priority_size = ParseNumber(fields.priority_size);
  ClampPriority(s);
  const auto options = CheckedOptions();
  for (size_t i = 0; i < options.size(); ++i) {
    // Options holding 2 or more are left as they are. ChecksOf shows them unchecked, because it
    // tests for exactly 1, and OK does not overwrite them. For example, a quick mode's
    // show_all_files of 2 survives the dialog.
    if (s.*options[i] < 2) s.*options[i] = checks.checked[i] ? 1 : 0;
  }
  return s;
}

// ---- File page ------------------------------------------------------------------------

bool TypeSelection::AllSelected() const {
  // Only codes from kFirstFileType to kLastFileType count; flags outside that range are ignored.
  for (uint32_t code = kFirstFileType; code <= kLastFileType; ++code)
    if (flags[code] != 1) return false;
  return true;
}

TypeSelection TypeSelection::AllOn() {
  TypeSelection s;
  s.flags.fill(1);
  return s;
}

FileTypePage::FileTypePage(const Catalogue& catalogue, const TypeSelection& selection)
    : selection_(selection) {
  // Rows follow category id order. The category's label is the name of the last catalogue category
  // with that id.
  for (uint32_t id = kCategoryDocument; id <= kCategoryOther; ++id) {
    CategoryItem item;
    item.id = id;
    for (const auto& c : catalogue.Categories())
      if (c.id == id) item.label = c.name;
    std::vector<const FileTypeEntry*> types;
    for (const auto& t : catalogue.Types()) {
      if (t.IsPlaceholder() || t.category != id) continue;
      if (t.type_code < kFirstFileType || t.type_code > kLastFileType) continue;
      types.push_back(&t);
    }
    // A stable sort brings equal codes next to each other, so the duplicate check below sees them.
    std::stable_sort(types.begin(), types.end(),
                     [](auto* a, auto* b) { return a->type_code < b->type_code; });
    for (const auto* t : types) {
      // A code with two rows (in two categories) shows once per category it belongs to.
      if (!item.types.empty() && item.types.back().code == t->type_code) continue;
      item.types.push_back({t->type_code, t->description + u"   (" + t->extension_list + u")"});
    }
    items_.push_back(std::move(item));
  }
}

const FileTypePage::CategoryItem* FileTypePage::Find(uint32_t category) const {
  for (const auto& item : items_)
    if (item.id == category) return &item;
  return nullptr;
}

uint32_t FileTypePage::CategoryFlag(uint32_t category) const {
  const CategoryItem* item = Find(category);
  // An unknown category reads as fully on. So does a category with no types, because no type is
  // off.
  if (!item) return 1;
  bool any_on = false, any_off = false;
  for (const auto& t : item->types) (selection_.flags[t.code] == 1 ? any_on : any_off) = true;
  if (!any_off) return 1;
  // 1 means every type is on, 2 means some are on, and 0 means none are on.
  return any_on ? 2 : 0;
}

uint32_t FileTypePage::TypeFlag(uint32_t code) const {
  return code < kTypeEntryCount && selection_.flags[code] == 1 ? 1 : 0;
}

void FileTypePage::ClickCategory(uint32_t category) {
  const CategoryItem* item = Find(category);
  if (!item) return;
  // A fully selected category is cleared; a mixed or empty one is fully selected.
  const uint8_t value = CategoryFlag(category) == 1 ? 0 : 1;
  for (const auto& t : item->types) selection_.flags[t.code] = value;
}

void FileTypePage::ClickType(uint32_t code) {
  if (code < kFirstFileType || code > kLastFileType) return;
  selection_.flags[code] = selection_.flags[code] == 1 ? 0 : 1;
}

}  // namespace salvor
