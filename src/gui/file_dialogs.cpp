/*
 * Wraps Qt's folder, open and save choosers so that all three pass the same options; when the
 * process runs as administrator, Qt's own dialog is used instead of the native one.
 */
#include "gui/file_dialogs.h"

#include <QFileDialog>

#include "platform/platform.h"

namespace salvor::gui {

namespace {
QFileDialog::Options DialogOptions() {
  QFileDialog::Options options;
  if (platform::RunningAsAdministrator()) options |= QFileDialog::DontUseNativeDialog;
  return options;
}
}  // namespace

QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) {
  // The folder chooser adds ShowDirsOnly on top of the shared options.
  return QFileDialog::getExistingDirectory(parent, title, start,
                                           DialogOptions() | QFileDialog::ShowDirsOnly);
}

QString ChooseOpenFile(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, QString(), filter, nullptr, DialogOptions());
}

QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, QString(), filter, nullptr, DialogOptions());
}

}  // namespace salvor::gui
