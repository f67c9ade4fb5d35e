// The main window: the mode page, the device page and the results page stacked in one
// place, one visible at a time.
#pragma once

#include <QMainWindow>

namespace salvor::gui {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;
};

}  // namespace salvor::gui
