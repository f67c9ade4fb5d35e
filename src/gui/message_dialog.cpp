/*
 * Builds a modal dialog that shows a wrapped, selectable text above a row of one or two buttons;
 * Ask and Tell show it and wait in one call. The first button rejects and the second accepts, so
 * exec's result tells which one was pressed. Closing the dialog any other way also counts as
 * rejecting.
 */
#include "gui/message_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/gui_text.h"
#include "gui/skin.h"

namespace salvor::gui {

MessageDialog::MessageDialog(const QString& text, const QString& first, const QString& second,
                             QWidget* parent)
    : QDialog(parent) {
  setObjectName("messageDialog");
  setWindowTitle(ProgramTitle());
  setModal(true);
  auto* label = new QLabel(text, this);
  label->setObjectName("messageText");
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setMinimumWidth(320);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  // An empty first text leaves out the rejecting button, which is how Tell shows only its OK
  // button.
  if (!first.isEmpty()) {
    auto* no = new QPushButton(first, this);
    no->setObjectName("firstButton");
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(no);
  }
  auto* yes = new QPushButton(second, this);
  yes->setObjectName("secondButton");
  // As the default button, the second one is chosen when the user presses Enter.
  yes->setDefault(true);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(yes);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addLayout(buttons);
}

bool MessageDialog::Ask(QWidget* parent, const QString& text, const QString& first,
                        const QString& second) {
  MessageDialog dialog(text, first, second, parent);
  return dialog.exec() == QDialog::Accepted;
}

void MessageDialog::Tell(QWidget* parent, const QString& text) {
  MessageDialog dialog(text, QString(), Text(u"GuiOk"), parent);
  dialog.exec();
}

}  // namespace salvor::gui
