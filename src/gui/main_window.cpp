#include "gui/main_window.h"

namespace salvor::gui {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {}

MainWindow::~MainWindow() = default;

}  // namespace salvor::gui
