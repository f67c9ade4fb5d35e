// The message dialog: a text and two buttons; it answers true when the second button (the
// affirmative one: "Retry", "Yes", "Exit") was chosen. With one button it only informs.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace salvor::gui {

class MessageDialog : public QDialog {
  Q_OBJECT

 public:
  // An empty `first` shows only the second button.
  MessageDialog(const QString& text, const QString& first, const QString& second,
                QWidget* parent = nullptr);

  // Shows the dialog modally; true when the second button was chosen.
  static bool Ask(QWidget* parent, const QString& text, const QString& first,
                  const QString& second);
  static void Tell(QWidget* parent, const QString& text);
};

}  // namespace salvor::gui
