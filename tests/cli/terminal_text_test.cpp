/*
 * Checks ForTerminal's escaping. Control bytes, DEL, NUL, backslash and a UTF-8 encoded C1 control
 * become letter, octal or doubled escapes. Plain ASCII and other multibyte UTF-8 text pass through
 * unchanged.
 */
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace salvor::cli {
namespace {

TEST(TerminalTextTest, ControlCharactersBecomeEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"\x1b[2J", "\\033[2J"},
      {"a\nb\tc\rd\ae", "a\\nb\\tc\\rd\\ae"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"del\x7f", "del\\177"},
      {"back\\slash", "back\\\\slash"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\302\\23331m"},                                                              // U+009B
      {"\xe6\x96\x87\xe4\xbb\xb6 caf\xc3\xa9", "\xe6\x96\x87\xe4\xbb\xb6 caf\xc3\xa9"},  // kept
  };
  // Streaming the expected text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(ForTerminal(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace salvor::cli
