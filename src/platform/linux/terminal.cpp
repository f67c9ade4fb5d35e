/*
 * Tells whether descriptor 0, 1 or 2 is a terminal.
 */
#include <unistd.h>

#include "platform/platform.h"

namespace salvor::platform {

bool IsTerminal(int stream) {
  return stream >= 0 && stream <= 2 && ::isatty(stream) == 1;
}

}  // namespace salvor::platform
