// The `salvor-gui` program.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

#include "app/startup.h"
#include "gui/device_page.h"
#include "gui/gui_text.h"
#include "gui/main_window.h"
#include "gui/message_dialog.h"
#include "gui/qt_host.h"
#include "gui/session_check.h"
#include "gui/skin.h"
#include "results/result_set.h"
#include "scan/scan_settings.h"

int main(int argc, char** argv) {
  using namespace salvor;
  // Checked before Qt tries the display, which would end the program with a terse error.
  if (const std::string problem = gui::RootSessionProblem(); !problem.empty()) {
    // The problem text is printed as it is, and the program ends with status 1 before any
    // QApplication exists.
    std::fputs(problem.c_str(), stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("salvor-gui"));
  QApplication::setApplicationVersion(QString::fromLatin1(app::ProgramVersion()));
  QApplication::setDesktopFileName(QStringLiteral("salvor-gui"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Salvor: recovers deleted and lost files from disks, memory cards and "
                     "images."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption edition(
      QStringLiteral("edition"),
      QStringLiteral("Run as this edition instead of the one Base.dat names (Standard, "
                     "DiskClone, MovRepair, MtsRepair)."),
      QStringLiteral("NAME"));
  parser.addOption(edition);
  const QCommandLineOption image(
      QStringLiteral("image"),
      QStringLiteral("Open the device page with this image file chosen (deep recovery)."),
      QStringLiteral("FILE"));
  parser.addOption(image);
  // process() handles --help and --version itself and ends the program after printing, as it does
  // for an unknown option.
  parser.process(application);

  gui::QtHost host;
  app::Application engine;
  app::StartupOptions options;
  options.single_instance = true;
  options.edition = gui::FromQString(parser.value(edition));
  std::u16string message;
  // Any status other than kOk ends the program before a window is made; the message goes to stderr
  // and to a one-button dialog that has no parent.
  if (engine.Start(options, message) != app::StartupStatus::kOk) {
    std::fprintf(stderr, "salvor-gui: %s\n", gui::ToQString(message).toLocal8Bit().constData());
    gui::MessageDialog::Tell(nullptr, gui::ToQString(message));
    return 1;
  }
  int status = 0;
  {
    // The window owns what its scans find and what its recoveries keep.
    gui::MainWindow window(host);
    if (parser.isSet(image)) {
      // Deep mode is chosen first so that the device page is the one shown when the image is set
      // on it; the path is made absolute against the current directory.
      window.StartFromModePage(kModeDeep);
      const QString path = QFileInfo(parser.value(image)).absoluteFilePath();
      window.Devices()->ChooseImage(gui::FromQString(path));
    }
    window.show();
    // exec's return value becomes the program's exit status once the window's scope has closed.
    status = QApplication::exec();
  }
  engine.Shutdown();
  return status;
}
