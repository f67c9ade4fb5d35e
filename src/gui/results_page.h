// The results page: the progress strip, the five result panes (one per display mode) in
// one place, the view buttons, the filter button, the list-style buttons "B" and "N",
// Back, Recover and the selection summary.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "gui/panes/result_pane.h"
#include "results/result_set.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace salvor::gui {

class PreviewLink;
class ProgressStrip;
class QtHost;

class ResultsPage : public QWidget {
  Q_OBJECT

 public:
  // Layouts: the strip alone while nothing was found, the strip above the panes once
  // results exist, the panes alone once the scan or listing has finished.
  enum class Layout { kProgressOnly = 1, kProgressAndPanes = 2, kPanesOnly = 3 };

  ResultsPage(ResultSet& results, QWidget* parent = nullptr);

  // A scan (or a listing) starts.
  void BeginScan(bool scan);
  // Events of the scan.
  void OnEndProcessingStarts();
  void OnScanFinished();
  void OnFirstResults();
  // Hands the result set's changes the host delivers to the pane they are for.
  void Follow(QtHost& host);

  // The view buttons: -2 paths, 0..2 the classification views (-1 follows the filter).
  void ShowView(int32_t mode);
  void SetListStyle(ListStyle style);
  // The file filter: a dialog that answers whether it was accepted and matched.
  void SetFilterDialog(std::function<bool(QWidget* parent)> dialog) {
    filter_dialog_ = std::move(dialog);
  }
  void UpdateSummary();

  Layout CurrentLayout() const { return layout_; }
  int32_t ShownMode() const { return shown_mode_; }
  ResultPane* Pane(int32_t mode) const { return panes_[static_cast<size_t>(mode + 2)]; }
  ProgressStrip* Strip() const { return strip_; }
  PreviewLink* Previews() const { return previews_; }
  QPushButton* ViewButton(int32_t mode) const {
    return view_buttons_[static_cast<size_t>(mode == -2 ? 0 : mode + 1)];
  }
  QPushButton* DetailsButton() const { return details_; }
  QPushButton* ThumbnailsButton() const { return thumbnails_; }
  QPushButton* BackButton() const { return back_; }
  QPushButton* RecoverButton() const { return recover_; }
  QPushButton* FilterButton() const { return filter_; }
  QString Summary() const;

 signals:
  void backRequested();
  void recoverRequested();
  void recoverItemRequested(NodeRef ref);
  // The "Open" command of a pane or the preview window.
  void openItemRequested(NodeRef ref);

 public slots:
  // The preview window opens here.
  void OnPreviewRequested(NodeRef ref);

 private:
  void ApplyLayout(Layout layout);
  void ShowFilter();

  ResultSet& results_;
  ProgressStrip* strip_ = nullptr;
  PreviewLink* previews_ = nullptr;  // the preview worker, for the page's life
  QWidget* panes_area_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::array<ResultPane*, 5> panes_{};
  std::array<QPushButton*, 4> view_buttons_{};
  QPushButton* filter_ = nullptr;
  QPushButton* details_ = nullptr;
  QPushButton* thumbnails_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* recover_ = nullptr;
  QLabel* summary_ = nullptr;
  QVBoxLayout* page_layout_ = nullptr;
  Layout layout_ = Layout::kPanesOnly;
  int32_t shown_mode_ = kModePartitionTrees;
  std::function<bool(QWidget*)> filter_dialog_;
};

}  // namespace salvor::gui
