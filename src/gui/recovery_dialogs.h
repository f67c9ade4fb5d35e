// The recovery writer's windows: the recovery-target dialog (folder and read-error
// policy) and the modal copy-progress dialog, which the host shows, and how the finish
// window's button opens the recovery folder.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>

#include "recover/recovery_writer.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace salvor::gui {

class RecoveryTargetDialog : public QDialog {
  Q_OBJECT

 public:
  RecoveryTargetDialog(const SaveChoice& defaults, SaveFolderCheck check,
                       QWidget* parent = nullptr);
  const std::optional<SaveChoice>& Choice() const { return choice_; }
  QLineEdit* FolderField() const { return folder_; }
  void accept() override;

 private:
  SaveChoice defaults_;
  SaveFolderCheck check_;
  std::optional<SaveChoice> choice_;
  QLineEdit* folder_ = nullptr;
  QComboBox* policy_ = nullptr;
};

class CopyProgressDialog : public QDialog {
  Q_OBJECT

 public:
  CopyProgressDialog(RecoveryRequest& request, std::function<bool()> finished,
                     QWidget* parent = nullptr);
  void reject() override;

 private:
  void Poll();

  RecoveryRequest& request_;
  std::function<bool()> finished_;
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
  qint64 started_ = 0;
};

// Opens a folder or file in the desktop's file browser or default application; as the
// invoking user when the program runs as root on someone's behalf.
bool OpenInDesktop(const std::u16string& path);

}  // namespace salvor::gui
