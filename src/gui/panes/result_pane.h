// One view of the results: a folder tree on the left and, beside it, the file list or the
// thumbnail list. The pane keeps itself current from the result set's change events,
// which the main window hands it on the GUI thread.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "gui/panes/pane_common.h"
#include "results/result_set.h"

class QMenu;
class QSplitter;
class QStackedWidget;

namespace salvor::gui {

class DirectoryModel;
class FileListView;
class FolderTreeModel;
class FolderTreeView;
class ThumbnailView;

enum class ListStyle { Details, Thumbnails };

class ResultPane : public QWidget {
  Q_OBJECT

 public:
  // `mode` is the result set's display mode the pane shows: -2 paths, -1 filter results,
  // 0..2 the classification views. The pane registers itself with `results` as the
  // listener Listener() and unregisters when it goes.
  ResultPane(ResultSet& results, int32_t mode, QWidget* parent = nullptr);
  ~ResultPane() override;

  int32_t Mode() const { return mode_; }
  void SetListStyle(ListStyle style);
  ListStyle GetListStyle() const { return style_; }
  // Disabled while the end of a scan turns found entries into results.
  void SetControlsEnabled(bool enabled);
  // Changes of the result set (the Host's result-window events), delivered on the GUI
  // thread.
  void OnDirectoryOpened(NodeRef dir);
  void OnCheckChanged(NodeRef node);
  void OnNodeRenamed(NodeRef node);
  void OnThumbnailReady(NodeRef node);
  void OnResultsRebuilt(uint32_t slot);
  void OnSlotAdded(uint32_t slot);
  void OnCarvedFileAdded();
  void OnDisplayModeChanged(int32_t mode);
  void OnFilterReady(uint32_t lastSlot);

  // The identity under which the result set addresses this pane's changes (the Host's
  // `window`).
  ListenerId Listener() const { return listener_; }
  // Where the thumbnail list asks for pictures; empty: no requests.
  void SetThumbnailRequester(ThumbnailRequester requester);

  // The user's own navigation: shows `dir` in the lists, selects it in the tree and tells
  // the other listeners.
  void OpenDirectory(NodeRef dir);
  std::optional<NodeRef> ShownDirectory() const;

  // The context-menu commands of the lists (and "Recover"/"Rename" of the tree) on an
  // item, or on none (std::nullopt).
  enum class Command { SwitchStyle, Recover, Open, Preview, Rename };
  void RunCommand(Command command, std::optional<NodeRef> item);

  FolderTreeView* Tree() const { return tree_; }
  FolderTreeModel* TreeModel() const { return tree_model_; }
  FileListView* FileList() const { return file_list_; }
  DirectoryModel* FileListModel() const { return list_model_; }
  ThumbnailView* ThumbnailList() const { return thumbnails_; }
  DirectoryModel* ThumbnailModel() const { return thumb_model_; }

 signals:
  // The context menu's "ShowIcon"/"ShowDetail": every pane switches.
  void listStyleRequested(ListStyle style);
  // Check marks changed somewhere in this pane.
  void checksChanged();
  void previewRequested(NodeRef ref);
  void recoverRequested(NodeRef ref);
  // The "Open" command on a file: its owner copies it out and opens the copy.
  void openRequested(NodeRef ref);

 private:
  bool Accepts(NodeRef dir) const;
  void ShowInLists(NodeRef dir);
  void ClearLists();
  void SelectInTree(NodeRef dir);
  void ResetTree();
  void ExpandTopLevel();
  void OnTreeSelected(const QModelIndex& current);
  void OnListActivated(DirectoryModel* model, int row);
  void OpenListMenu(DirectoryModel* model, int row, const QPoint& globalPos, bool thumbnails);
  void OpenTreeMenu(const QModelIndex& index, const QPoint& globalPos);
  void RedrawLists();
  void OnChecksToggled();
  std::optional<NodeRef> ShownIn(const DirectoryModel* model) const;

  ResultSet& results_;
  int32_t mode_;
  ListStyle style_ = ListStyle::Thumbnails;
  ListenerId listener_;
  IconCache icons_;
  ThumbnailRequester requester_;
  std::optional<NodeRef> shown_;
  bool following_ = false;  // the tree selects because of a change, not the user

  QSplitter* splitter_ = nullptr;
  FolderTreeModel* tree_model_ = nullptr;
  FolderTreeView* tree_ = nullptr;
  QStackedWidget* lists_ = nullptr;
  DirectoryModel* list_model_ = nullptr;
  FileListView* file_list_ = nullptr;
  DirectoryModel* thumb_model_ = nullptr;
  ThumbnailView* thumbnails_ = nullptr;
};

}  // namespace salvor::gui
