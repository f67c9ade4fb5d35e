// Lookups in the three process-wide tables filled at start-up: base values (Base.dat),
// settings (the brand's VerCfg.txt) and texts (the selected language file).
#pragma once

#include <string>
#include <string_view>

namespace salvor {

// Text-table lookup: the key is lower-cased and given a trailing colon; a missing key or
// an unloaded table gives "".
std::u16string GetText(std::u16string_view key);

// Settings lookup under the edition's prefix, then under "Default-"; "" when neither.
std::u16string SettingValue(std::u16string_view key);
// A switch is on when its value is exactly "1".
bool SoftCfgOn(std::u16string_view key);

// Base-table lookup (Brand, Version, language, Owner), same key rules as texts.
std::u16string BaseValue(std::u16string_view key);

}  // namespace salvor
