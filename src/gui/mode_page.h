// The mode page: six mode buttons that behave as tabs, the chosen mode's description
// beside them, and the start button, the only one that acts.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;

namespace salvor::gui {

class ModePage : public QWidget {
  Q_OBJECT

 public:
  explicit ModePage(QWidget* parent = nullptr);

  uint32_t ChosenMode() const { return mode_; }
  // Marks mode 1..6 as chosen and shows its description.
  void ChooseMode(uint32_t mode);
  QPushButton* ModeButton(uint32_t mode) const { return buttons_[mode - 1]; }
  QPushButton* StartButton() const { return start_; }
  // The title and lines the page shows now.
  QString Description() const;

 signals:
  void startRequested(uint32_t mode);

 private:
  std::array<QPushButton*, 6> buttons_{};
  QButtonGroup* group_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* lines_ = nullptr;
  QPushButton* start_ = nullptr;
  uint32_t mode_ = 1;
};

}  // namespace salvor::gui
