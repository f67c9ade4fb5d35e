/*
 * Decides whether the GUI, when run as root, can open a window. It returns an empty string unless
 * the process runs as administrator under a real Qt platform with neither display variable set,
 * and in that case it returns terminal instructions for restarting with the session's variables.
 */
#include "gui/session_check.h"

#include <QByteArray>
#include <QtGlobal>

#include "platform/platform.h"

namespace salvor::gui {

std::string RootSessionProblem() {
  if (!platform::RunningAsAdministrator()) return {};
  const QByteArray platform_name = qgetenv("QT_QPA_PLATFORM");
  // The offscreen and minimal platforms need no display, so they pass even without DISPLAY.
  if (platform_name == "offscreen" || platform_name == "minimal") return {};
  if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return {};
  // sudo without -E and pkexec leave the session's variables behind.
  return "salvor-gui runs as root but cannot reach your desktop session: neither DISPLAY "
         "nor WAYLAND_DISPLAY is set.\n"
         "To scan disks and partitions (which needs root), start it with\n"
         "    sudo -E salvor-gui\n"
         "or\n"
         "    pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" "
         "WAYLAND_DISPLAY=\"$WAYLAND_DISPLAY\" XDG_RUNTIME_DIR=\"$XDG_RUNTIME_DIR\" salvor-gui\n"
         "To recover from image files, run it as yourself, without sudo.\n";
}

}  // namespace salvor::gui
