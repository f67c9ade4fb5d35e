/*
 * Builds the results page and routes scan events and result-set changes into it. The constructor
 * makes one ResultPane per display mode in a stack. It registers each pane's pointer as that
 * pane's listener id with the ResultSet and unregisters it when the pane is destroyed. Follow
 * connects the host's queued signals and dispatches each one to the pane whose id matches the
 * signal's window. BeginScan, OnFirstResults and OnScanFinished step the page through the
 * progress-only, progress-and-panes and panes-only layouts. ShowView keeps the stack, the view
 * buttons and the result set's display mode in step.
 */
#include "gui/results_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "base/format.h"
#include "base/strings.h"
#include "base/texts.h"
#include "gui/gui_text.h"
#include "gui/preview_link.h"
#include "gui/progress_strip.h"
#include "gui/qt_host.h"
#include "gui/skin.h"

namespace salvor::gui {

namespace {
// This order is also the order of the stack and of panes_: Pane(mode) looks up index mode + 2, so
// each entry must sit at its own mode plus two.
constexpr std::array<int32_t, 5> kPaneModes = {kModePartitionTrees, kModeFilterResults, kModeByType,
                                               kModeByCreated, kModeByModified};

ListenerId ListenerOf(const ResultPane* pane) {
  // The pane's address serves as its id, distinct for each live pane; the host's signals carry it
  // back as the window value.
  return reinterpret_cast<ListenerId>(pane);
}

// The video-repair editions list their rebuilt clips; pictures have nothing to show there.
ListStyle InitialListStyle() {
  const std::u16string edition = BaseValue(u"Version");
  return edition == u"MovRepair" || edition == u"MtsRepair" ? ListStyle::Details
                                                            : ListStyle::Thumbnails;
}
}  // namespace

ResultsPage::ResultsPage(ResultSet& results, QWidget* parent) : QWidget(parent), results_(results) {
  setObjectName("resultsPage");
  strip_ = new ProgressStrip(this);

  panes_area_ = new QWidget(this);
  stack_ = new QStackedWidget(panes_area_);
  stack_->setObjectName("resultPanes");
  previews_ = new PreviewLink(results_, this);
  connect(previews_, &PreviewLink::recoverRequested, this, &ResultsPage::recoverItemRequested);
  connect(previews_, &PreviewLink::openRequested, this, &ResultsPage::openItemRequested);
  for (size_t i = 0; i < panes_.size(); ++i) {
    auto* pane = new ResultPane(results_, kPaneModes[i], stack_);
    pane->setObjectName(QStringLiteral("resultPane%1").arg(kPaneModes[i]));
    stack_->addWidget(pane);
    panes_[i] = pane;
    // Each pane gets its own listener id, so a change the result set reports for one pane reaches
    // only that pane through Follow.
    results_.Register(ListenerOf(pane));
    connect(pane, &ResultPane::listStyleRequested, this, &ResultsPage::SetListStyle);
    connect(pane, &ResultPane::checksChanged, this, &ResultsPage::UpdateSummary);
    connect(pane, &ResultPane::previewRequested, this, &ResultsPage::OnPreviewRequested);
    connect(pane, &ResultPane::recoverRequested, this, &ResultsPage::recoverItemRequested);
    connect(pane, &ResultPane::openRequested, this, &ResultsPage::openItemRequested);
    // All panes share the one PreviewLink's requester for their thumbnails.
    pane->SetThumbnailRequester(previews_->Requester());
    // The panes go while the page is being destroyed: the slot must not touch the page.
    connect(pane, &QObject::destroyed, this,
            [results = &results_, id = ListenerOf(pane)] { results->Unregister(id); });
  }

  // There are four view buttons for four of the five modes; the filter results view has no button
  // of its own and is reached through the filter button.
  const std::array<const char16_t*, 4> view_keys = {u"SortFilePath", u"SortFileType",
                                                    u"SortCreateTime", u"SortFixTime"};
  const std::array<int32_t, 4> view_modes = {kModePartitionTrees, kModeByType, kModeByCreated,
                                             kModeByModified};
  auto* buttons = new QHBoxLayout;
  for (size_t i = 0; i < view_buttons_.size(); ++i) {
    auto* button = new QPushButton(Text(view_keys[i]), panes_area_);
    button->setObjectName(QStringLiteral("viewButton%1").arg(view_modes[i]));
    button->setCheckable(true);
    const int32_t mode = view_modes[i];
    // `mode` is copied into the lambda because the loop's variables are gone by the time a click
    // arrives.
    connect(button, &QPushButton::clicked, this, [this, mode] { ShowView(mode); });
    buttons->addWidget(button);
    view_buttons_[i] = button;
  }
  filter_ = new QPushButton(Text(u"FileSearch"), panes_area_);
  filter_->setObjectName("filterButton");
  connect(filter_, &QPushButton::clicked, this, &ResultsPage::ShowFilter);
  buttons->addWidget(filter_);
  buttons->addStretch();
  details_ = new QPushButton(QStringLiteral("B"), panes_area_);
  details_->setObjectName("detailsButton");
  details_->setToolTip(Text(u"ShowDetail"));
  thumbnails_ = new QPushButton(QStringLiteral("N"), panes_area_);
  thumbnails_->setObjectName("thumbnailsButton");
  thumbnails_->setToolTip(Text(u"ShowIcon"));
  for (QPushButton* b : {details_, thumbnails_}) b->setFixedWidth(32);
  connect(details_, &QPushButton::clicked, this, [this] { SetListStyle(ListStyle::Details); });
  connect(thumbnails_, &QPushButton::clicked, this,
          [this] { SetListStyle(ListStyle::Thumbnails); });
  buttons->addWidget(details_);
  buttons->addWidget(thumbnails_);

  summary_ = new QLabel(Text(u"NoSelFile"), panes_area_);
  summary_->setObjectName("selectionSummary");
  back_ = new QPushButton(Text(u"Back"), panes_area_);
  back_->setObjectName("resultsBackButton");
  recover_ = new QPushButton(Text(u"Recover"), panes_area_);
  recover_->setObjectName("recoverButton");
  const QPixmap recover_image = SkinPixmap(u"MainBtn/Recover.png");
  // A missing skin image leaves the button with its text only.
  if (!recover_image.isNull()) recover_->setIcon(QIcon(recover_image));
  const QPixmap back_image = SkinPixmap(u"MainBtn/Back.png");
  if (!back_image.isNull()) back_->setIcon(QIcon(back_image));
  connect(back_, &QPushButton::clicked, this, &ResultsPage::backRequested);
  connect(recover_, &QPushButton::clicked, this, &ResultsPage::recoverRequested);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(summary_, 1);
  bottom->addWidget(back_);
  bottom->addWidget(recover_);

  auto* panes_layout = new QVBoxLayout(panes_area_);
  panes_layout->setContentsMargins(0, 0, 0, 0);
  panes_layout->addLayout(buttons);
  panes_layout->addWidget(stack_, 1);
  panes_layout->addLayout(bottom);

  page_layout_ = new QVBoxLayout(this);
  page_layout_->addWidget(strip_);
  // The strip is item 0 of the page layout, which ApplyLayout relies on when it sets the stretch
  // by index.
  page_layout_->addWidget(panes_area_, 1);
  SetListStyle(InitialListStyle());
  ShowView(kModePartitionTrees);
  ApplyLayout(Layout::kPanesOnly);
}

void ResultsPage::ApplyLayout(Layout layout) {
  // Applying the current layout again does nothing, so margins and alignment are touched only on a
  // real change.
  if (layout == layout_) return;
  layout_ = layout;
  switch (layout) {
    case Layout::kProgressOnly:
      // The strip alone, centred vertically.
      panes_area_->hide();
      strip_->show();
      // With no stretch and vertical centring, the strip stays in the middle of the page while the
      // panes are hidden.
      page_layout_->setStretch(0, 0);
      page_layout_->setAlignment(strip_, Qt::AlignVCenter);
      page_layout_->setContentsMargins(9, 9, 9, 9);
      break;
    case Layout::kProgressAndPanes:
      strip_->show();
      panes_area_->show();
      // An empty alignment undoes the centring, so the strip goes back to the top, above the
      // panes.
      page_layout_->setAlignment(strip_, Qt::Alignment());
      page_layout_->setSpacing(7);
      break;
    case Layout::kPanesOnly:
      strip_->hide();
      panes_area_->show();
      page_layout_->setContentsMargins(9, 5, 9, 9);
      break;
  }
}

void ResultsPage::BeginScan(bool scan) {
  // The preview link's results are reset before the new scan's results arrive.
  previews_->ResetResults();
  strip_->Begin(scan);
  for (ResultPane* pane : panes_) pane->SetControlsEnabled(true);
  ShowView(kModePartitionTrees);
  summary_->setText(Text(u"NoSelFile"));
  ApplyLayout(Layout::kProgressOnly);
}

void ResultsPage::OnEndProcessingStarts() {
  strip_->ShowEndProcessing();
  for (ResultPane* pane : panes_) pane->SetControlsEnabled(false);
}

void ResultsPage::OnScanFinished() {
  strip_->Finish();
  for (ResultPane* pane : panes_) pane->SetControlsEnabled(true);
  ApplyLayout(Layout::kPanesOnly);
  UpdateSummary();
}

void ResultsPage::OnFirstResults() {
  // Only the progress-only layout moves on; once the panes show, or after the scan has finished, a
  // first-results event changes nothing.
  if (layout_ == Layout::kProgressOnly) ApplyLayout(Layout::kProgressAndPanes);
}

void ResultsPage::Follow(QtHost& host) {
  // Every change is for one pane; the page's own parts follow a rebuild and the checks.
  auto to_pane = [this](quint64 window, const std::function<void(ResultPane&)>& handle) {
    for (ResultPane* pane : panes_)
      if (window == ListenerOf(pane)) handle(*pane);
  };
  // Using the page as the connection's context ends each connection when the page is destroyed, so
  // the captured `this` is never used after that.
  connect(&host, &QtHost::directoryOpened, this,
          [to_pane](quint64 window, quint32 slot_ref, quint32 number) {
            to_pane(window, [&](ResultPane& pane) { pane.OnDirectoryOpened({slot_ref, number}); });
          });
  connect(&host, &QtHost::checkChanged, this,
          [this, to_pane](quint64 window, quint32 slot_ref, quint32 number) {
            to_pane(window, [&](ResultPane& pane) { pane.OnCheckChanged({slot_ref, number}); });
            // A check changes the checked totals, so the summary is recounted for every check
            // event, whichever pane it came for.
            UpdateSummary();
          });
  connect(&host, &QtHost::nodeRenamed, this,
          [to_pane](quint64 window, quint32 slot_ref, quint32 number) {
            to_pane(window, [&](ResultPane& pane) { pane.OnNodeRenamed({slot_ref, number}); });
          });
  connect(&host, &QtHost::thumbnailReady, this,
          [to_pane](quint64 window, quint32 slot_ref, quint32 number) {
            to_pane(window, [&](ResultPane& pane) { pane.OnThumbnailReady({slot_ref, number}); });
          });
  connect(&host, &QtHost::resultsRebuilt, this, [this, to_pane](quint64 window, quint32 slot) {
    to_pane(window, [&](ResultPane& pane) { pane.OnResultsRebuilt(slot); });
    // After a rebuild the preview link is reset and the summary recounted, whichever pane was
    // rebuilt.
    previews_->ResetResults();
    UpdateSummary();
  });
  connect(&host, &QtHost::slotAdded, this, [to_pane](quint64 window, quint32 slot) {
    to_pane(window, [&](ResultPane& pane) { pane.OnSlotAdded(slot); });
  });
  connect(&host, &QtHost::carvedFileAdded, this, [to_pane](quint64 window) {
    to_pane(window, [](ResultPane& pane) { pane.OnCarvedFileAdded(); });
  });
  connect(&host, &QtHost::displayModeChanged, this, [to_pane](quint64 window, qint32 mode) {
    to_pane(window, [&](ResultPane& pane) { pane.OnDisplayModeChanged(mode); });
  });
  connect(&host, &QtHost::filterReady, this, [to_pane](quint64 window, quint32 last_slot) {
    to_pane(window, [&](ResultPane& pane) { pane.OnFilterReady(last_slot); });
  });
}

void ResultsPage::ShowView(int32_t mode) {
  for (size_t i = 0; i < view_buttons_.size(); ++i) {
    // Button index 0 maps to kModePartitionTrees and indexes 1 to 3 map to modes 0 to 2, so the
    // filter view checks none of them. For example, ShowView(1) checks button 2.
    const int32_t button_mode = i == 0 ? kModePartitionTrees : static_cast<int32_t>(i) - 1;
    view_buttons_[i]->setChecked(button_mode == mode);
  }
  // The checks are refreshed on every call, but an unchanged mode whose pane is already current
  // skips telling the result set again.
  if (mode == shown_mode_ && stack_->currentWidget() == Pane(mode)) return;
  shown_mode_ = mode;
  results_.SetDisplayMode(mode);
  stack_->setCurrentWidget(Pane(mode));
}

void ResultsPage::SetListStyle(ListStyle style) {
  for (ResultPane* pane : panes_) pane->SetListStyle(style);
  // The button of the active style is disabled, so only the other one can be clicked.
  details_->setEnabled(style != ListStyle::Details);
  thumbnails_->setEnabled(style != ListStyle::Thumbnails);
}

void ResultsPage::ShowFilter() {
  // Without a filter dialog the button does nothing; the view moves to the filter results only
  // when the dialog answers true.
  if (!filter_dialog_) return;
  if (filter_dialog_(this)) ShowView(kModeFilterResults);
}

void ResultsPage::UpdateSummary() {
  const FileCount checked = results_.CountAllChecked();
  if (checked.files == 0) {
    summary_->setText(Text(u"SelAndSave"));
    return;
  }
  // SelFileCount is a format that takes the file count and the byte total, the latter already
  // formatted as text.
  summary_->setText(ToQString(Format16(Utf16ToUtf8(GetText(u"SelFileCount")).c_str(),
                                       static_cast<unsigned>(checked.files),
                                       Utf16ToUtf8(FormatBytes(checked.bytes)).c_str())));
}

QString ResultsPage::Summary() const {
  return summary_->text();
}

void ResultsPage::OnPreviewRequested(NodeRef ref) {
  previews_->Preview(ref);
}

}  // namespace salvor::gui
