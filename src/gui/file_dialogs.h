// File and folder choosers. Running as root, the desktop's own dialogs (which talk to the
// user's session over D-Bus) are not used; Qt's dialog works in every case.
#pragma once

#include <QString>

class QWidget;

namespace salvor::gui {

QString ChooseFolder(QWidget* parent, const QString& title, const QString& start = {});
QString ChooseOpenFile(QWidget* parent, const QString& title, const QString& filter = {});
QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& filter = {});

}  // namespace salvor::gui
