// The `salvor-gui` program.
#include <QApplication>

#include "gui/main_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  salvor::gui::MainWindow window;
  window.show();
  return application.exec();
}
