// The result panes on real result sets: a scanned corpus image and small partitions made
// here, driven through the panes' own views, menus and the result set's change events.
#include "gui/panes/result_pane.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/config.h"
#include "base/host.h"
#include "base/texts.h"
#include "carving/catalogue.h"
#include "device/sector_reader.h"
#include "fs/parse_fs.h"
#include "gui/panes/directory_model.h"
#include "gui/panes/filter_dialog.h"
#include "gui/panes/folder_tree.h"
#include "gui/panes/list_views.h"
#include "platform/platform.h"
#include "results/file_filter.h"
#include "results/node_table.h"
#include "results/views.h"
#include "support/test_support.h"

// Readable failure messages for Qt strings.
inline std::ostream& operator<<(std::ostream& out, const QString& text) {
  // Lets gtest print a QString as quoted text when an expectation fails.
  return out << '"' << text.toStdString() << '"';
}
// gtest uses PrintTo to show QStringList values in failure messages, here as " | "-separated
// entries.
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << list.join(QStringLiteral(" | ")).toStdString();
}

namespace salvor::gui {
namespace {

namespace fs = std::filesystem;

// Hands the result set's changes to the panes through the event queue, as the main
// window's host does, and keeps what the user would have been told.
class PaneHost final : public Host {
 public:
  // Every dialog is recorded and answered false, so nothing modal opens during a test.
  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    // The mutex guards notices and panes_ against concurrent callers.
    std::lock_guard lock(lock_);
    notices.push_back(ToQString(text));
    return false;
  }
  void ShowMessage(const std::u16string& text) override {
    std::lock_guard lock(lock_);
    notices.push_back(ToQString(text));
  }
  // Each change callback is turned into a queued call on the pane registered for that listener id,
  // so the pane handles it only when the event loop runs (see Pump).
  void DirectoryOpened(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Queue(window, [=](ResultPane& pane) { pane.OnDirectoryOpened({slot_ref, number}); });
  }
  void CheckChanged(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Queue(window, [=](ResultPane& pane) { pane.OnCheckChanged({slot_ref, number}); });
  }
  void NodeRenamed(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Queue(window, [=](ResultPane& pane) { pane.OnNodeRenamed({slot_ref, number}); });
  }
  void ThumbnailReady(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Queue(window, [=](ResultPane& pane) { pane.OnThumbnailReady({slot_ref, number}); });
  }
  void ResultsRebuilt(ListenerId window, uint32_t slot) override {
    Queue(window, [=](ResultPane& pane) { pane.OnResultsRebuilt(slot); });
  }
  void SlotAdded(ListenerId window, uint32_t slot) override {
    Queue(window, [=](ResultPane& pane) { pane.OnSlotAdded(slot); });
  }
  void CarvedFileAdded(ListenerId window) override {
    Queue(window, [](ResultPane& pane) { pane.OnCarvedFileAdded(); });
  }
  void DisplayModeChanged(ListenerId window, int32_t mode) override {
    Queue(window, [=](ResultPane& pane) { pane.OnDisplayModeChanged(mode); });
  }
  void FilterReady(ListenerId window, uint32_t last_slot) override {
    Queue(window, [=](ResultPane& pane) { pane.OnFilterReady(last_slot); });
  }
  // Panes register by listener id; a change addressed to an id that is not registered is dropped
  // in Queue.
  void Attach(ResultPane& pane) {
    std::lock_guard lock(lock_);
    panes_[pane.Listener()] = &pane;
  }

  // Everything the user would have been told, in order; tests compare it with the expected texts.
  QStringList notices;

 private:
  // The pane is held through QPointer and checked again when the queued call runs, so a pane
  // destroyed after posting is skipped instead of being used.
  void Queue(ListenerId window, std::function<void(ResultPane&)> handle) {
    std::lock_guard lock(lock_);
    auto found = panes_.find(window);
    if (found == panes_.end() || !found->second) return;
    QPointer<ResultPane> pane = found->second;
    QMetaObject::invokeMethod(
        pane.data(),
        [pane, handle = std::move(handle)] {
          if (pane) handle(*pane);
        },
        Qt::QueuedConnection);
  }

  std::mutex lock_;
  // Keyed by the pane's listener id; a null QPointer here means the pane has been destroyed.
  std::map<uint64_t, QPointer<ResultPane>> panes_;
};

// Several rounds, so queued calls that post further queued calls (up to four deep) have all run
// before the test checks the panes.
void Pump() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Every node gets the same fixed created and modified times, so the date columns can be compared
// with exact text.
FileNode Node(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
              uint64_t size = 0, uint8_t type = 46) {
  FileNode node;
  node.number = number;
  node.parent = parent;
  node.name = std::move(name);
  node.SetKind(kind);
  node.size = size;
  node.type_code = type;
  node.created = PackTime(2021, 3, 4, 5, 6, 7);
  node.modified = PackTime(2022, 8, 9, 10, 11, 12);
  return node;
}

// root 5 -> "docs" 6 {files of the sizes the size column has rules for}, "more" 9 {"c.jpg"},
// "d.txt"
PartInfo SmallPartition() {
  // The root is node 5. The docs file sizes straddle the rounding rule of the size column: 1523
  // bytes shows 1 KB and 1524 shows 2 KB.
  PartInfo part;
  part.label = u"DATA";
  part.fs_type = FsType::Ntfs;
  NodeTable& table = TableOf(part);
  table.CreateRootAndLost();
  const FileNode nodes[] = {
      Node(6, 5, u"docs", NodeKind::Dir),
      Node(20, 6, u"e0.jpg", NodeKind::File, 0),
      Node(21, 6, u"e1023.jpg", NodeKind::DeletedFile, 1023),
      Node(22, 6, u"e1523.jpg", NodeKind::File, 1523),
      Node(23, 6, u"e1524.jpg", NodeKind::File, 1524),
      Node(24, 6, u"e2047.jpg", NodeKind::File, 2047),
      Node(9, 5, u"more", NodeKind::Dir),
      Node(10, 9, u"c.jpg", NodeKind::File, 3),
      Node(11, 5, u"d.txt", NodeKind::File, 4, 150),
  };
  for (const FileNode& node : nodes) table.AddNode(node, true, FsType::Carved);
  return part;
}

// One directory of `count` files added in descending name order.
PartInfo WidePartition(uint32_t count) {
  // Names fall as nodes are added, e.g. count 3 gives f000002, f000001, f000000, so child order is
  // the reverse of name order; node numbers start at 7 and sizes equal i.
  PartInfo part;
  part.label = u"WIDE";
  part.fs_type = FsType::Ntfs;
  NodeTable& table = TableOf(part);
  table.CreateRootAndLost();
  table.AddNode(Node(6, 5, u"big", NodeKind::Dir), true, FsType::Carved);
  for (uint32_t i = 0; i < count; ++i) {
    const std::u16string name = QString::asprintf("f%06u.jpg", count - 1 - i).toStdU16String();
    table.AddNode(Node(7 + i, 6, name, NodeKind::File, i), true, FsType::Carved);
  }
  return part;
}

// Lists the names of the model's rows in row order; a node without a name gives an empty string.
QStringList ListedNames(const DirectoryModel& model) {
  QStringList names;
  for (int row = 0; row < model.rowCount(); ++row)
    names << ToQString(model.NodeAt(row)->name.value_or(u""));
  return names;
}

// Matches by prefix because item texts carry a file count after the name; an invalid index means
// no child matched.
QModelIndex FindTreeItem(const FolderTreeModel& model, const QModelIndex& parent,
                         const QString& prefix) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex at = model.index(row, 0, parent);
    if (at.data().toString().startsWith(prefix)) return at;
  }
  return {};
}

// Right-clicks `pos` of a list's viewport and answers the texts of the menu that opens;
// `choose` names an entry to run from it.
QStringList RightClick(QAbstractItemView* view, QPoint pos, const QString& choose = {},
                       bool expectMenu = true) {
  QStringList texts;
  bool seen = false;
  // The zero timer runs inside the menu's own event loop once it is up; without a popup it does
  // nothing and seen stays false.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    seen = true;
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
      texts << action->text();
      if (action->text() == choose) chosen = action;
    }
    // The menu is closed before the chosen entry runs, so the entry's handler (such as the rename
    // dialog) does not open under a live popup.
    menu->close();
    if (chosen) chosen->trigger();
  });
  // Sent directly to the viewport, so the pane handles the event before sendEvent returns.
  QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
  QApplication::sendEvent(view->viewport(), &event);
  Pump();
  EXPECT_EQ(seen, expectMenu);
  return texts;
}

// The number of distinct colours in an image (a blank grab has one or two).
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

class PaneTest : public testing::Test {
 protected:
  // Settings are loaded and marked loaded before the tables are installed. The host is installed
  // last, so the result set's messages and change events reach PaneHost.
  void SetUp() override {
    SoftTables tables = test::EnglishTables();
    LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
    tables.settings.MarkLoaded();
    InstallProcessTables(std::move(tables));
    BuildCatalogue();
    InstallHost(&host_);
  }
  // Uninstalled so that no later test reaches this fixture's host after it has been destroyed.
  void TearDown() override { InstallHost(nullptr); }

  // Each pane is attached to the host before it is shown, so it receives change events. It is
  // sized and shown so that its views have geometry for visualRect and for clicks.
  std::unique_ptr<ResultPane> MakePane(int32_t mode, ListStyle style, QSize size = {900, 500}) {
    auto pane = std::make_unique<ResultPane>(results_, mode);
    host_.Attach(*pane);
    pane->SetListStyle(style);
    pane->resize(size);
    pane->show();
    return pane;
  }

  // The result set rebuilt with `part` as its only partition (slot 4).
  void ShowOnly(PartInfo part) {
    std::vector<PartInfo> parts;
    parts.push_back(std::move(part));
    // Rebuild replaces every partition in the result set, so panes shown earlier receive the
    // rebuilt event.
    results_.Rebuild(std::move(parts));
  }

  PaneHost host_;
  ResultSet results_;
};

TEST(ResultPaneTest, SwitchesListStyle) {
  ResultSet results;
  ResultPane pane(results, -2);
  EXPECT_EQ(pane.GetListStyle(), ListStyle::Thumbnails);
  pane.SetListStyle(ListStyle::Details);
  EXPECT_EQ(pane.GetListStyle(), ListStyle::Details);
}

// The cases pin the rule: any non-zero size shows at least 1 KB, and a remainder of 500 bytes or
// more rounds up. 10 GiB gives 8 digits, wider than the 7-character padding, and is not cut.
TEST(ResultPaneTexts, SizeColumnRoundsFromAHalfKilobyte) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "      0 KB"},    {1, "      1 KB"},    {1023, "      1 KB"},
      {1024, "      1 KB"}, {1523, "      1 KB"}, {1524, "      2 KB"},
      {2047, "      2 KB"}, {2048, "      2 KB"}, {1024ull * 1024 * 1024 * 10, "10485760 KB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(SizeCellText(size), text) << size;
}

TEST(ResultPaneTexts, KeyedTextsAreFilledWithoutActingAsFormats) {
  InstallProcessTables(test::EnglishTables());
  EXPECT_EQ(SelectionSummaryText(FileCount{0, 0}), ToQString(GetText(u"SelAndSave")));
  // 2048 bytes is shown as 2.00 KB.
  EXPECT_EQ(SelectionSummaryText(FileCount{2, 2048}), "2 files selected (2.00(KB))");
  // A name from the disk is never markup in a tool tip.
  const QString tip = PlainToolTip("<img src=\"/etc/passwd\">x");
  EXPECT_FALSE(tip.contains("<img"));
  EXPECT_TRUE(tip.contains("&lt;img"));
  // The argument "11" is placed into the keyed sentence, which must come out as this exact English
  // text.
  EXPECT_EQ(FillText(u"WaitSortMinute", {"11"}),
            "About 110,000 entries are being sorted; this can take a few minutes.");
}

TEST_F(PaneTest, FileListShowsSizesDatesAndTheCountedDirectoryName) {
  ShowOnly(SmallPartition());
  // Mode, partition and node numbers are fixed; the pane opens at the partition root, node 5.
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  Pump();
  pane->OpenDirectory(NodeRef::Slot(4, 5));
  const DirectoryModel& root = *pane->FileListModel();
  ASSERT_EQ(root.rowCount(), 3);
  // Directories first, then files, each by name.
  EXPECT_EQ(root.index(0, 0).data().toString(), "docs     (5 files)");
  EXPECT_EQ(root.index(1, 0).data().toString(), "more     (1 files)");
  EXPECT_EQ(root.index(2, 0).data().toString(), "d.txt");

  // The five docs files in name order, with sizes 0, 1023, 1523, 1524 and 2047 bytes, give the
  // sizes checked below.
  pane->OpenDirectory(NodeRef::Slot(4, 6));
  const DirectoryModel& docs = *pane->FileListModel();
  QStringList sizes;
  for (int row = 0; row < docs.rowCount(); ++row)
    sizes << docs.index(row, DirectoryModel::kSize).data().toString();
  EXPECT_EQ(sizes,
            QStringList({"      0 KB", "      1 KB", "      1 KB", "      2 KB", "      2 KB"}));
  EXPECT_EQ(docs.index(0, DirectoryModel::kCreated).data().toString(), "2021-03-04  05:06:07");
  EXPECT_EQ(docs.index(0, DirectoryModel::kModified).data().toString(), "2022-08-09  10:11:12");
  EXPECT_EQ(docs.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Created");
  // Fixed name column width and row height in the details list.
  EXPECT_EQ(pane->FileList()->columnWidth(0), 280);
  EXPECT_EQ(pane->FileList()->rowHeight(0), 25);
  // The tree followed the list into the directory.
  EXPECT_EQ(pane->TreeModel()->RefAt(pane->Tree()->currentIndex()), NodeRef::Slot(4, 6));
}

TEST_F(PaneTest, TreeOfAScannedImageFillsLazilyAndTellsTheOtherPanes) {
  // The image is unpacked into a temporary folder, and the unchanged guard keeps watch over it
  // while the test reads from it.
  SALVOR_REQUIRE_CORPUS();
  test::TempDir tmp;
  const auto image = test::UnpackCorpusImage("generated/fat16-deleted.img.gz", tmp.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  RegisterFileSystemParsers();
  PartInfo device;
  device.device_path = device.description = platform::FromNativePath(image->string());
  device.kind = PartKind::Image;
  // Both sector counts are the image size in 512-byte sectors; the partition below spans the whole
  // image from LBA 0.
  device.sector_count = device.device_sectors = fs::file_size(*image) / 512;
  results_.SetDevice(device);
  PartInfo part;
  part.device_path = device.device_path;
  part.kind = PartKind::TablePartition;
  part.start_lba = 0;
  part.sector_count = fs::file_size(*image) / 512;
  part.fs_type = FsType::Fat16;
  {
    DiskHandle handle;
    ASSERT_TRUE(OpenFromPartInfo(handle, part));
    // The boot sector at LBA 0 is read into the partition before it is parsed; the handle is
    // closed when the block ends.
    ASSERT_TRUE(ReadSectors(handle, 0, 1, part.boot_sector.data()));
    ASSERT_TRUE(ParsePartFileSystem(part, handle, FsParseOptions{}));
    Close(handle);
  }

  // All three panes exist before ShowOnly, so each one receives the rebuild through the host
  // queue; filter is in the filter-results mode.
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  auto other = MakePane(kModePartitionTrees, ListStyle::Details);
  auto filter = MakePane(kModeFilterResults, ListStyle::Details);
  ShowOnly(std::move(part));
  Pump();

  const FolderTreeModel& tree = *pane->TreeModel();
  ASSERT_EQ(tree.rowCount(), 2);  // the carved files and the volume
  const QModelIndex volume = tree.index(1, 0);
  EXPECT_TRUE(volume.data().toString().startsWith("01 ")) << volume.data().toString();
  EXPECT_TRUE(volume.data().toString().endsWith("(33 files)")) << volume.data().toString();
  EXPECT_TRUE(pane->Tree()->isExpanded(volume));

  const QModelIndex dcim = FindTreeItem(tree, volume, "DCIM");
  const QModelIndex audio = FindTreeItem(tree, volume, "Audio");
  const QModelIndex work = FindTreeItem(tree, volume, "Work");
  ASSERT_TRUE(dcim.isValid() && audio.isValid() && work.isValid());
  // Children are fetched lazily. Before expanding, DCIM reports children (so it shows an expand
  // mark) but has no rows yet.
  EXPECT_FALSE(tree.Fetched(dcim));
  EXPECT_EQ(tree.rowCount(dcim), 0);
  EXPECT_TRUE(tree.hasChildren(dcim));
  EXPECT_TRUE(tree.hasChildren(work));
  // Only files below: no expand mark.
  EXPECT_FALSE(tree.hasChildren(audio));
  EXPECT_FALSE(tree.canFetchMore(audio));

  // Expanding fetches the rows.
  pane->Tree()->expand(dcim);
  EXPECT_TRUE(tree.Fetched(dcim));
  ASSERT_EQ(tree.rowCount(dcim), 1);
  EXPECT_TRUE(tree.index(0, 0, dcim).data().toString().startsWith("100CANON     (5 files)"));

  // Selecting an item shows it here and in every other pane of the same mode.
  pane->Tree()->setCurrentIndex(audio);
  Pump();
  // The deleted podcast.mp3 kept only its 8.3 entry, whose first character is gone.
  const QStringList audioFiles = ListedNames(*pane->FileListModel());
  ASSERT_EQ(audioFiles.size(), 4);
  EXPECT_TRUE(audioFiles.endsWith("ringtone.m4a"));
  EXPECT_TRUE(audioFiles.contains("interview.wav"));
  // The other pane of the same mode follows both the list and the tree selection.
  EXPECT_EQ(ListedNames(*other->FileListModel()), audioFiles);
  EXPECT_EQ(other->TreeModel()->RefAt(other->Tree()->currentIndex()), tree.RefAt(audio));
  // The filter-mode pane shows no directory.
  EXPECT_FALSE(filter->ShownDirectory());
}

TEST_F(PaneTest, CheckBoxesToggleOnlyInsideTheDelegatesRectangle) {
  ShowOnly(SmallPartition());
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  Pump();
  // Counts checksChanged emissions: only the click in the check rectangle emits, so one is
  // expected.
  QSignalSpy checks(pane.get(), &ResultPane::checksChanged);
  pane->OpenDirectory(NodeRef::Slot(4, 6));
  FileListView& list = *pane->FileList();
  const DirectoryModel& model = *pane->FileListModel();

  // The check rectangle of row 0 (e0.jpg). A click at its centre checks the node.
  const QRect box = list.CheckRect(0);
  ASSERT_TRUE(box.isValid());
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_EQ(model.NodeAt(0)->GetCheckState(), CheckState::Checked);

  // 30 pixels further right is the name: the row is selected, its mark unchanged.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                    list.CheckRect(1).center() + QPoint(30, 0));
  EXPECT_EQ(model.NodeAt(1)->GetCheckState(), CheckState::Unchecked);
  EXPECT_TRUE(list.selectionModel()->isRowSelected(1, {}));
  EXPECT_EQ(checks.count(), 1);

  // One of five files checked: the directory and the root show the partial mark.
  FolderTreeModel& tree = *pane->TreeModel();
  // Reveal returns the tree index for docs. Both docs and its parent root must show the partial
  // state after one child is checked.
  const QModelIndex docs = tree.Reveal(NodeRef::Slot(4, 6));
  EXPECT_EQ(docs.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::PartiallyChecked);
  EXPECT_EQ(docs.parent().data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::PartiallyChecked);
  // The one checked file is e0.jpg, 0 bytes, hence "0(B)".
  EXPECT_EQ(SelectionSummaryText(results_), "1 files selected (0(B))");

  // The tree's own check mark: the directory and everything below become checked.
  FolderTreeView& view = *pane->Tree();
  // Clicking the tree's check mark checks docs and all five files listed from it; the count is of
  // files only.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.CheckRect(docs).center());
  EXPECT_EQ(docs.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
  for (int row = 0; row < model.rowCount(); ++row)
    EXPECT_EQ(model.index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
  EXPECT_EQ(results_.CountAllChecked().files, 5u);
}

TEST_F(PaneTest, ContextMenusOfferWhatTheItemAllows) {
  ShowOnly(SmallPartition());
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  Pump();
  pane->OpenDirectory(NodeRef::Slot(4, 5));
  QSignalSpy recover(pane.get(), &ResultPane::recoverRequested);
  FileListView& list = *pane->FileList();
  // Aims at the centre of a row's column-1 cell.
  const auto rowPoint = [&](int row) {
    return list.visualRect(pane->FileListModel()->index(row, 1)).center();
  };

  // The directory row offers no Preview; the file row d.txt does.
  EXPECT_EQ(RightClick(&list, rowPoint(0)),
            QStringList({"Thumbnails", "Recover", "Open", "Rename"}));  // "docs"
  EXPECT_EQ(RightClick(&list, rowPoint(2)),
            QStringList({"Thumbnails", "Recover", "Open", "Preview", "Rename"}));  // "d.txt"

  // Below the last row there is no item: Recover only explains.
  const QPoint below(40, list.visualRect(pane->FileListModel()->index(2, 0)).bottom() + 30);
  ASSERT_FALSE(list.indexAt(below).isValid());
  // With no item under the click, choosing Recover emits nothing and only shows the explanation
  // notice.
  RightClick(&list, below, "Recover");
  EXPECT_EQ(recover.count(), 0);
  EXPECT_EQ(host_.notices, QStringList({ToQString(GetText(u"RightClickToRecover"))}));

  RightClick(&list, rowPoint(2), "Recover");
  ASSERT_EQ(recover.count(), 1);
  // The recover signal carries d.txt's ref, node 11.
  EXPECT_EQ(recover.at(0).at(0).value<NodeRef>(), NodeRef::Slot(4, 11));

  // A double-click opens a directory and previews a file.
  QSignalSpy preview(pane.get(), &ResultPane::previewRequested);
  // A single click comes first, then the double click, so the row is current when the double click
  // is handled.
  const auto doubleClick = [&](QPoint at) {
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
  };
  doubleClick(rowPoint(2));
  ASSERT_EQ(preview.count(), 1);
  EXPECT_EQ(preview.at(0).at(0).value<NodeRef>(), NodeRef::Slot(4, 11));
  doubleClick(rowPoint(1));
  // Row 1 is the directory "more", node 9, which holds only c.jpg.
  EXPECT_EQ(pane->ShownDirectory(), NodeRef::Slot(4, 9));
  EXPECT_EQ(ListedNames(*pane->FileListModel()), QStringList({"c.jpg"}));
  // Goes back to the root, so the tree checks below start from the root listing.
  pane->OpenDirectory(NodeRef::Slot(4, 5));

  // The tree: a right click on an item offers Recover and Rename, beside the items nothing.
  FolderTreeView& tree = *pane->Tree();
  const QModelIndex docs = pane->TreeModel()->Reveal(NodeRef::Slot(4, 6));
  EXPECT_EQ(RightClick(&tree, tree.visualRect(docs).center(), "Recover"),
            QStringList({"Recover", "Rename"}));
  ASSERT_EQ(recover.count(), 2);
  EXPECT_EQ(recover.at(1).at(0).value<NodeRef>(), NodeRef::Slot(4, 6));
  // Near the bottom-left of the tree, below its items, no menu opens: expectMenu false, and no
  // texts are returned.
  EXPECT_TRUE(RightClick(&tree, QPoint(5, tree.viewport()->height() - 5), {}, false).isEmpty());

  // The thumbnail list's menu switches to the details instead.
  QSignalSpy style(pane.get(), &ResultPane::listStyleRequested);
  // In thumbnail style the menu's first entry is Details; choosing it asks for the details style
  // through listStyleRequested.
  pane->SetListStyle(ListStyle::Thumbnails);
  ThumbnailView& thumbs = *pane->ThumbnailList();
  const QPoint cell = thumbs.visualRect(pane->ThumbnailModel()->index(0, 0)).center();
  EXPECT_EQ(RightClick(&thumbs, cell, "Details"),
            QStringList({"Details", "Recover", "Open", "Rename"}));
  ASSERT_EQ(style.count(), 1);
  EXPECT_EQ(style.at(0).at(0).value<ListStyle>(), ListStyle::Details);
}

TEST_F(PaneTest, RenameFromTheListReachesTheTreesOfEveryPane) {
  ShowOnly(SmallPartition());
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  auto other = MakePane(kModePartitionTrees, ListStyle::Details);
  Pump();
  pane->OpenDirectory(NodeRef::Slot(4, 5));
  Pump();
  // The rename dialog is modal: answer it once it is up.
  QTimer answer;
  answer.setInterval(10);
  QObject::connect(&answer, &QTimer::timeout, [&answer] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    answer.stop();
    // The dialog is filled with the current name of row 1, "more".
    EXPECT_EQ(dialog->textValue(), "more");
    dialog->setTextValue("renamed");
    dialog->accept();
  });
  answer.start();
  FileListView& list = *pane->FileList();
  RightClick(&list, list.visualRect(pane->FileListModel()->index(1, 1)).center(), "Rename");
  Pump();
  EXPECT_EQ(results_.GetNode(NodeRef::Slot(4, 9))->name, u"renamed");
  EXPECT_EQ(host_.notices, QStringList({ToQString(GetText(u"RenameOK"))}));
  // Both panes' trees show the new name with its file count, not just the pane where the rename
  // started.
  for (ResultPane* shown : {pane.get(), other.get()}) {
    const QModelIndex item = shown->TreeModel()->Reveal(NodeRef::Slot(4, 9));
    EXPECT_EQ(item.data().toString(), "renamed     (1 files)");
  }
}

TEST_F(PaneTest, LargeDirectoryKeepsChildOrderUntilAColumnIsClicked) {
  constexpr uint32_t kEntries = 12'000;
  ShowOnly(WidePartition(kEntries));
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  Pump();
  pane->OpenDirectory(NodeRef::Slot(4, 6));
  const DirectoryModel& model = *pane->FileListModel();
  ASSERT_EQ(model.rowCount(), static_cast<int>(kEntries));
  // Unsorted (SortColumn -1), the rows are the children in their stored order, so the highest name
  // comes first.
  EXPECT_EQ(model.Rows(), results_.Children(NodeRef::Slot(4, 6), false));
  EXPECT_EQ(model.index(0, 0).data().toString(), "f011999.jpg");
  EXPECT_EQ(model.SortColumn(), -1);

  QHeaderView& header = *pane->FileList()->horizontalHeader();
  // The click point is 20 pixels into the name section, at half the header's height.
  const QPoint name(header.sectionViewportPosition(0) + 20, header.height() / 2);
  // The first click sorts by name ascending; the second click reverses the order.
  QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, name);
  EXPECT_EQ(model.SortColumn(), 0);
  EXPECT_EQ(model.index(0, 0).data().toString(), "f000000.jpg");
  QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, name);
  EXPECT_FALSE(model.SortAscending());
  EXPECT_EQ(model.index(0, 0).data().toString(), "f011999.jpg");
  // Below 110,000 entries sorting does not warn.
  EXPECT_TRUE(host_.notices.isEmpty());

  // From 110,000 on, the sort first says it takes a while and then that it is done.
  ShowOnly(WidePartition(110'000));
  Pump();
  pane->OpenDirectory(NodeRef::Slot(4, 6));
  // Reading through the same model reference after reopening the directory; the row order is
  // unsorted again until the header is clicked.
  EXPECT_EQ(model.index(0, 0).data().toString(), "f109999.jpg");
  QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, name);
  EXPECT_EQ(model.index(0, 0).data().toString(), "f000000.jpg");
  EXPECT_EQ(host_.notices,
            QStringList({FillText(u"WaitSortMinute", {"11"}), ToQString(GetText(u"SortOK"))}));

  // The thumbnail list always sorts by name.
  pane->SetListStyle(ListStyle::Thumbnails);
  // The thumbnail model sorts by name ascending whatever order the details list had.
  EXPECT_EQ(pane->ThumbnailModel()->index(0, 0).data().toString(), "f000000.jpg");
}

TEST_F(PaneTest, ThumbnailListKeepsOneCellAndAsksForMissingPictures) {
  ShowOnly(SmallPartition());
  std::vector<NodeRef> asked;
  auto pane = MakePane(kModePartitionTrees, ListStyle::Thumbnails);
  pane->SetThumbnailRequester([&asked](NodeRef ref) { asked.push_back(ref); });
  Pump();

  // e1023.jpg failed before; e1523.jpg has its picture: only the others are asked for.
  results_.GetNode(NodeRef::Slot(4, 21))->SetThumbState(ThumbState::Failed);
  auto picture = std::make_shared<NodeThumbnail>();
  picture->width = picture->height = 40;
  // Every pixel is opaque 0xCC2020, the red checked in the third cell below.
  picture->pixels.assign(40 * 40, 0xFFCC2020u);
  results_.GetNode(NodeRef::Slot(4, 22))->thumbnail.Set(picture);
  results_.GetNode(NodeRef::Slot(4, 22))->SetThumbState(ThumbState::Made);

  pane->OpenDirectory(NodeRef::Slot(4, 6));
  Pump();
  const QImage shot = pane->ThumbnailList()->viewport()->grab().toImage();
  std::vector<uint32_t> numbers;
  for (const NodeRef& ref : asked) numbers.push_back(ref.number);
  // The requester may be called more than once for a node, so the refs are sorted and
  // de-duplicated: 20, 23 and 24 are e0, e1524 and e2047.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_EQ(numbers, (std::vector<uint32_t>{20, 23, 24}));
  // The picture is drawn in its cell: the third cell (e1523.jpg) holds its red.
  const QRect third = pane->ThumbnailList()->visualRect(pane->ThumbnailModel()->index(2, 0));
  const QRect area = ThumbnailDelegate::CellRect(third);
  EXPECT_EQ(shot.pixelColor(area.x() + 60, area.y() + 60), QColor(0xCC, 0x20, 0x20));
  EXPECT_EQ(shot.pixelColor(area.topLeft()), QColor(192, 192, 192));

  // A thumbnail that becomes ready redraws its cell.
  struct PaintLog : QObject {
    std::vector<QRect> rects;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
      return false;
    }
  } log;
  pane->ThumbnailList()->viewport()->installEventFilter(&log);
  Pump();
  // Paints from the first layout are dropped, so only repaints caused by the notification below
  // count.
  log.rects.clear();
  results_.GetNode(NodeRef::Slot(4, 24))->thumbnail.Set(picture);
  results_.NotifyThumbnailReady(NodeRef::Slot(4, 24));
  Pump();
  // Index 4 is e2047.jpg, node 24, whose thumbnail was just set; one of the repaints must cover
  // its cell.
  const QRect last = pane->ThumbnailList()->visualRect(pane->ThumbnailModel()->index(4, 0));
  EXPECT_TRUE(std::any_of(log.rects.begin(), log.rects.end(),
                          [&](const QRect& r) { return r.intersects(last); }));
  pane->ThumbnailList()->viewport()->removeEventFilter(&log);

  // A click in a cell's check square toggles its node.
  ThumbnailView& thumbs = *pane->ThumbnailList();
  // The check square of cell 0 toggles e0.jpg.
  QTest::mouseClick(thumbs.viewport(), Qt::LeftButton, {}, thumbs.CheckRect(0).center());
  EXPECT_EQ(pane->ThumbnailModel()->NodeAt(0)->GetCheckState(), CheckState::Checked);

  // Shrunk far below one cell, the list still shows one whole cell: a column and a row.
  pane->resize(60, 60);
  Pump();
  EXPECT_EQ(thumbs.Columns(), 1);
  EXPECT_GE(thumbs.RowsPerPage(), 1);
  const QRect first = thumbs.visualRect(pane->ThumbnailModel()->index(0, 0));
  EXPECT_TRUE(thumbs.viewport()->rect().contains(ThumbnailDelegate::CellRect(first)))
      << first.x() << "," << first.y() << " in " << thumbs.viewport()->width() << "x"
      << thumbs.viewport()->height();
}

TEST_F(PaneTest, CarvedFilesAreAppendedWithoutMovingTheRowsShown) {
  auto pane = MakePane(kModePartitionTrees, ListStyle::Details);
  // Reset clears the result set, so the tree's only item is the carved-file item, and each
  // AddCarvedFile must return non-zero.
  results_.Reset();
  for (const char16_t* name : {u"c.jpg", u"a.jpg", u"b.jpg"})
    ASSERT_NE(results_.AddCarvedFile(Node(0, 46, name, NodeKind::File, 10, 46)), 0u);
  Pump();
  // The carved-file item gained its category and type folders.
  FolderTreeModel& tree = *pane->TreeModel();
  ASSERT_EQ(tree.rowCount(), 1);
  EXPECT_TRUE(tree.index(0, 0).data().toString().contains("(3 files)"))
      << tree.index(0, 0).data().toString();
  EXPECT_TRUE(tree.Reveal(NodeRef::Slot(3, 46)).isValid());

  pane->OpenDirectory(NodeRef::Slot(3, 46));
  // The first listing is in name order.
  EXPECT_EQ(ListedNames(*pane->FileListModel()), QStringList({"a.jpg", "b.jpg", "c.jpg"}));
  pane->FileList()->scrollTo(pane->FileListModel()->index(1, 0));
  const int scrolled = pane->FileList()->verticalScrollBar()->value();

  // Files added while the list is shown go after the existing rows, not in name order: "0.jpg" and
  // "aa.jpg" end up last. The rows shown and the scroll position do not move.
  ASSERT_NE(results_.AddCarvedFile(Node(0, 46, u"0.jpg", NodeKind::File, 10, 46)), 0u);
  ASSERT_NE(results_.AddCarvedFile(Node(0, 46, u"aa.jpg", NodeKind::File, 10, 46)), 0u);
  Pump();
  EXPECT_EQ(ListedNames(*pane->FileListModel()),
            QStringList({"a.jpg", "b.jpg", "c.jpg", "0.jpg", "aa.jpg"}));
  EXPECT_EQ(pane->FileList()->verticalScrollBar()->value(), scrolled);
  EXPECT_TRUE(tree.index(0, 0).data().toString().contains("(5 files)"));
}

TEST_F(PaneTest, OpenedDirectoriesAreFollowedByThePanesOfTheirMode) {
  // Classification views are installed and the set is reset before the by-type pane and the
  // partition are added.
  results_.SetViews(std::make_shared<ClassificationViews>());
  results_.Reset(true);
  auto byType = MakePane(kModeByType, ListStyle::Details);
  ASSERT_TRUE(results_.AddPartition(SmallPartition(), true));
  Pump();
  ASSERT_EQ(byType->TreeModel()->rowCount(), 1);
  // The by-type tree has one top-level item whose text starts with "00  ".
  EXPECT_TRUE(byType->TreeModel()->index(0, 0).data().toString().startsWith("00  "));

  struct Case {
    NodeRef dir;
    int32_t display_mode;
    bool path, filter, by_type;
  };
  // Each row gives the opened directory and the display mode at that moment, and whether the
  // partition-tree, filter and by-type panes must show it; e.g. View(1, 5) in by-type mode is
  // shown by none of them.
  const Case cases[] = {
      {NodeRef::Slot(4, 6), kModePartitionTrees, true, false, false},
      {NodeRef::Slot(4, 9), kModeFilterResults, false, true, false},
      {NodeRef::View(0, 5), kModePartitionTrees, false, false, true},
      {NodeRef::View(1, 5), kModeByType, false, false, false},
  };
  for (const Case& c : cases) {
    // Fresh panes: nothing shown yet, so only the acceptance rules decide.
    auto path = MakePane(kModePartitionTrees, ListStyle::Details);
    auto filter = MakePane(kModeFilterResults, ListStyle::Details);
    auto byType = MakePane(kModeByType, ListStyle::Details);
    results_.SetDisplayMode(c.display_mode);
    results_.NotifyDirectoryOpened(c.dir);
    Pump();
    EXPECT_EQ(path->ShownDirectory() == c.dir, c.path) << c.dir.slot_ref << ":" << c.dir.number;
    EXPECT_EQ(filter->ShownDirectory() == c.dir, c.filter) << c.dir.slot_ref;
    EXPECT_EQ(byType->ShownDirectory() == c.dir, c.by_type) << c.dir.slot_ref;
  }
}

TEST_F(PaneTest, ClassificationPaneListsAndChecksTheRealFiles) {
  results_.SetViews(std::make_shared<ClassificationViews>());
  results_.Reset(true);
  auto byType = MakePane(kModeByType, ListStyle::Details);
  ASSERT_TRUE(results_.AddPartition(SmallPartition(), true));
  Pump();
  // View(0, 46) gathers the six nodes made with Node's default type code (c.jpg and the five docs
  // files); d.txt, type 150, is not in it.
  const NodeRef jpegs = NodeRef::View(0, 46);
  const QModelIndex folder = byType->TreeModel()->Reveal(jpegs);
  ASSERT_TRUE(folder.isValid());
  EXPECT_TRUE(folder.data().toString().endsWith("(6 files)")) << folder.data().toString();
  byType->Tree()->setCurrentIndex(folder);
  Pump();
  EXPECT_EQ(byType->ShownDirectory(), jpegs);
  EXPECT_EQ(ListedNames(*byType->FileListModel()),
            QStringList({"c.jpg", "e0.jpg", "e1023.jpg", "e1523.jpg", "e1524.jpg", "e2047.jpg"}));
  // A check mark set through the view is the real file's.
  DirectoryModel& list = *byType->FileListModel();
  // Row 0 is c.jpg, partition node 10. Checking it through the view changes the partition's node,
  // and the view folder shows the partial state.
  ASSERT_TRUE(list.setData(list.index(0, 0), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(results_.GetNode(NodeRef::Slot(4, 10))->GetCheckState(), CheckState::Checked);
  EXPECT_EQ(folder.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::PartiallyChecked);
}

TEST_F(PaneTest, FilterDialogChecksItsFieldsAndTheFilterPaneShowsTheMatches) {
  // Empty and values up to 139999999 are allowed. 140000000 and above, non-digits and negative
  // numbers are refused.
  const std::pair<const char*, bool> sizes[] = {
      {"", true},           {"0", true},           {"139999999", true}, {"140000000", false},
      {"200000000", false}, {"1000000000", false}, {"12a", false},      {"-1", false}};
  for (const auto& [text, allowed] : sizes)
    EXPECT_EQ(FilterDialog::SizeTextAllowed(text), allowed) << text;
  // Values in KB: 1024 is still shown in KB, 1536 as 1.50 MB, and 2097152 as 2.00 GB.
  EXPECT_EQ(FilterDialog::SizeHint(1024), "1024(KB)");
  EXPECT_EQ(FilterDialog::SizeHint(1536), "1.50(MB)");
  EXPECT_EQ(FilterDialog::SizeHint(2 * 1048576), "2.00(GB)");

  FilterDialog dialog(DefaultFileFilter());
  dialog.SizeFrom()->setText("12");
  // Typing a letter is refused: the text stays "12" and the first notice is the input error.
  QTest::keyClick(dialog.SizeFrom(), Qt::Key_X);
  EXPECT_EQ(dialog.SizeFrom()->text(), "12");
  EXPECT_EQ(host_.notices.value(0), ToQString(GetText(u"InputFileSizeErr")));
  // A minimum of 12 above a maximum of 10 makes accept() refuse, leaving the dialog rejected with
  // the second notice.
  dialog.SizeTo()->setText("10");
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(host_.notices.value(1), ToQString(GetText(u"FileSizeErr")));
  dialog.SizeTo()->setText("100");
  dialog.CreatedFrom()->setDate(QDate(2021, 3, 4));
  dialog.Keywords()->setText("*.jpg;e1");
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  const FileFilter chosen = dialog.Filter();
  EXPECT_EQ(chosen.size_min_kb, 12u);
  EXPECT_EQ(chosen.size_max_kb, 100u);
  // The created range spans whole days: the from-date begins at midnight, and the to-date ends in
  // hour 23.
  EXPECT_EQ(chosen.created_min, PackTime(2021, 3, 4, 0, 0, 0));
  EXPECT_EQ(UnpackTime(chosen.created_max).hour, 23);

  ShowOnly(SmallPartition());
  auto filterPane = MakePane(kModeFilterResults, ListStyle::Details);
  Pump();
  ActiveFilter active;
  FileFilter query = DefaultFileFilter();
  query.keywords = u"zzz";
  // A filter with no matches returns false, adds the third notice and leaves the display mode at
  // partition trees.
  EXPECT_FALSE(RunFileFilter(results_, active, query));
  EXPECT_EQ(host_.notices.value(2), ToQString(GetText(u"NoFileFilter")));
  EXPECT_EQ(results_.GetDisplayMode(), kModePartitionTrees);

  query.keywords = u"*.jpg;e15";
  // With matches, the display mode switches to filter results, and the filter pane shows only
  // matching nodes and the directories leading to them.
  ASSERT_EQ(RunFileFilter(results_, active, query), 4u);
  Pump();
  EXPECT_EQ(results_.GetDisplayMode(), kModeFilterResults);
  const FolderTreeModel& tree = *filterPane->TreeModel();
  ASSERT_EQ(tree.rowCount(), 1);
  // The last slot with matches is selected and shown.
  EXPECT_EQ(tree.RefAt(filterPane->Tree()->currentIndex()), NodeRef::Slot(4, 5));
  EXPECT_EQ(filterPane->ShownDirectory(), NodeRef::Slot(4, 5));
  EXPECT_EQ(ListedNames(*filterPane->FileListModel()), QStringList({"docs"}));
  filterPane->OpenDirectory(NodeRef::Slot(4, 6));
  // Only e1523.jpg and e1524.jpg contain "e15".
  EXPECT_EQ(ListedNames(*filterPane->FileListModel()), QStringList({"e1523.jpg", "e1524.jpg"}));
}

TEST_F(PaneTest, PanesAreGrabbedForTheReadme) {
  ShowOnly(SmallPartition());
  // The grabs are written into the source tree's docs/screenshots folder, which is created if
  // missing.
  const fs::path folder = fs::path(SALVOR_SOURCE_DIR) / "docs" / "screenshots";
  fs::create_directories(folder);
  for (ListStyle style : {ListStyle::Details, ListStyle::Thumbnails}) {
    auto pane = MakePane(kModePartitionTrees, style, {980, 420});
    Pump();
    pane->OpenDirectory(NodeRef::Slot(4, 6));
    // Node 22 is checked so that a check mark appears in the grab, then unchecked again so that
    // the next style starts from the same state.
    results_.ToggleCheck(NodeRef::Slot(4, 22));
    Pump();
    const QImage shot = pane->grab().toImage();
    // More than 20 colours in the sampled pixels shows that the grab is not blank.
    EXPECT_GT(Colours(shot), 20);
    const char* name =
        style == ListStyle::Details ? "result-pane-details.png" : "result-pane-thumbnails.png";
    EXPECT_TRUE(shot.save(QString::fromStdString((folder / name).string())));
    results_.ToggleCheck(NodeRef::Slot(4, 22));
  }
}

}  // namespace
}  // namespace salvor::gui
