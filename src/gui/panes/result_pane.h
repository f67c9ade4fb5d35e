// One view of the results: a folder tree on the left and, beside it, the file list or the
// thumbnail list. The pane keeps itself current from the result set's change messages,
// which the main window hands it on the GUI thread.
#pragma once

#include <QWidget>
#include <cstdint>

#include "results/result_set.h"

namespace salvor::gui {

enum class ListStyle { Details, Thumbnails };

class ResultPane : public QWidget {
  Q_OBJECT

 public:
  // `mode` is the result set's display mode the pane shows: -2 paths, -1 filter results,
  // 0..2 the classification views.
  ResultPane(ResultSet& results, int32_t mode, QWidget* parent = nullptr);
  ~ResultPane() override;

  int32_t Mode() const { return mode_; }
  void SetListStyle(ListStyle style);
  ListStyle GetListStyle() const { return style_; }
  // Disabled while the end of a scan turns found entries into results.
  void SetControlsEnabled(bool enabled);
  // A change message of the result set (ResultMessage), delivered on the GUI thread.
  void OnResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam);

 signals:
  // The context menu's "ShowIcon"/"ShowDetail": every pane switches.
  void listStyleRequested(ListStyle style);
  // Check marks changed somewhere in this pane.
  void checksChanged();
  void previewRequested(NodeRef ref);
  void recoverRequested(NodeRef ref);

 private:
  ResultSet& results_;
  int32_t mode_;
  ListStyle style_ = ListStyle::Thumbnails;
};

}  // namespace salvor::gui
