// Lookups in the process-wide tables that InitSoftCfg fills at start-up.
#include "base/texts.h"

#include "base/config.h"
#include "base/diagnostics.h"
#include "base/strings.h"

namespace salvor {

std::u16string GetText(std::u16string_view key) {
  return ProcessTables().texts.Find(key);
}

std::u16string SettingValue(std::u16string_view key) {
  const SoftTables& tables = ProcessTables();
  const std::u16string edition = tables.base.Find(u"Version");
  // Strip a trailing colon so "Key" and "Key:" build the same prefixed keys.
  std::u16string_view name = key;
  if (!name.empty() && name.back() == u':') name.remove_suffix(1);
  if (!edition.empty()) {
    const std::u16string edition_key = edition + u"-" + std::u16string(name);
    if (tables.settings.Contains(edition_key)) return tables.settings.Find(edition_key);
  }
  const std::u16string default_key = u"Default-" + std::u16string(name);
  if (tables.settings.Contains(default_key)) return tables.settings.Find(default_key);
  Trace("****** Get soft cfg failed: " + Utf16ToUtf8(edition) + " " + Utf16ToUtf8(key));
  return {};
}

bool SoftCfgOn(std::u16string_view key) {
  return SettingValue(key) == u"1";
}

std::u16string BaseValue(std::u16string_view key) {
  return ProcessTables().base.Find(key);
}

}  // namespace salvor
