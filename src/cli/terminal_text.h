// Names read from a disk are outside input: before one reaches a terminal in text output,
// its control characters are shown as escapes, so that no escape sequence reaches the
// terminal and no line break forges another listing line.
#pragma once

#include <string>
#include <string_view>

namespace salvor::cli {

// `text` (UTF-8) with C0 controls, DEL and C1 controls written as `ls -b` writes them:
// "\n", "\t", "\033", ...; a backslash becomes "\\" so the form stays unambiguous.
std::string ForTerminal(std::string_view text);

}  // namespace salvor::cli
