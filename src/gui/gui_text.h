// Texts of the text table and engine strings as Qt strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "base/texts.h"

namespace salvor::gui {

inline QString ToQString(const std::u16string& text) {
  return QString::fromStdU16String(text);
}
inline std::u16string FromQString(const QString& text) {
  return text.toStdU16String();
}
// The text table's entry `key`.
inline QString Text(std::u16string_view key) {
  return ToQString(GetText(key));
}

}  // namespace salvor::gui
