// Whether the window can reach the user's desktop session when the program runs as root.
#pragma once

#include <string>

namespace salvor::gui {

// "" when the window may open; else what to tell the user on the terminal. Raw devices
// need root, image files do not: the text says both ways to start the program.
std::string RootSessionProblem();

}  // namespace salvor::gui
