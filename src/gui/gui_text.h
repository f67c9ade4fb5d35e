// Texts of the text table and engine strings as Qt strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "base/texts.h"
// ToQString and FromQString, shared with the result panes.
#include "gui/panes/pane_common.h"

namespace salvor::gui {

// The text table's entry `key`.
inline QString Text(std::u16string_view key) {
  return ToQString(GetText(key));
}

}  // namespace salvor::gui
