// Placeholder lookups until the tables are loaded from the resource pack.
#include "base/texts.h"

namespace salvor {

std::u16string GetText(std::u16string_view) { return {}; }
std::u16string GetSoftCfg(std::u16string_view) { return {}; }
bool SoftCfgOn(std::u16string_view key) { return GetSoftCfg(key) == u"1"; }
std::u16string BaseValue(std::u16string_view) { return {}; }

}  // namespace salvor
