// The preview in the desktop program: a scanned FAT image's picture and text opened from the
// result pane's command into the preview window, and the picture list's thumbnails made by
// the program's preview worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "app/startup.h"
#include "base/strings.h"
#include "base/threads.h"
#include "gui/device_page.h"
#include "gui/main_window.h"
#include "gui/panes/result_pane.h"
#include "gui/preview/preview_window.h"
#include "gui/preview_link.h"
#include "gui/qt_host.h"
#include "gui/results_page.h"
#include "gui_environment.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "scan/pipeline.h"
#include "scan/scan_settings.h"
#include "support/test_support.h"

namespace salvor::gui {
namespace {

namespace fs = std::filesystem;

// The preview check at the end of the test looks for "the quick brown fox" in the shown text, so
// this note must keep that phrase.
constexpr char kNoteText[] = "Salvor preview check: the quick brown fox.\n";

// Output is sent to /dev/null, so this needs a POSIX shell; only an exit status of zero counts as
// success.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A small FAT image with PICS/photo.png (a colourful picture) and notes.txt.
bool MakeImage(const fs::path& dir, fs::path& image) {
  // Each channel follows a gradient (red x*2 up to 190, green y*3 up to 189, blue 200-x down to
  // 105), so the picture has many distinct colours for the preview grab's colour count to find.
  QImage picture(96, 64, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x * 2, y * 3, 200 - x));
  // A 30x20 yellow block at (30,20) sits inside the 96x64 picture.
  QPainter(&picture).fillRect(30, 20, 30, 20, Qt::yellow);
  const fs::path png = dir / "photo.png";
  const fs::path note = dir / "notes.txt";
  if (!picture.save(QString::fromStdString(png.string()))) return false;
  std::ofstream(note) << kNoteText;
  image = dir / "stick.img";
  const std::string img = image.string();
  // mkfs.vfat -C creates the image file itself, sized as 16384 blocks of 1 KiB. mtools then adds
  // the folder and both files. The && chain stops at the first command that fails.
  return Run("mkfs.vfat -C " + img + " 16384") && Run("mmd -i " + img + " ::/PICS") &&
         Run("mcopy -i " + img + " " + png.string() + " ::/PICS/photo.png") &&
         Run("mcopy -i " + img + " " + note.string() + " ::/notes.txt");
}

// Every node below `dir` under its path from the slot's root.
void ListNodes(const ResultSet& results, NodeRef dir, const std::string& prefix, int depth,
               std::map<std::string, NodeRef>& out) {
  // The depth cap of 16 stops the recursion even if the node tree loops back on itself or is very
  // deep.
  if (depth > 16) return;
  for (uint32_t child : results.Children(dir, false)) {
    const NodeRef ref = NodeRef::Slot(dir.slot_ref, child);
    const auto node = results.GetNode(ref);
    if (!node || !node->name) continue;
    const std::string path = prefix + "/" + Utf16ToUtf8(*node->name);
    // Every named node is recorded, directories included, so /PICS can be looked up as well as the
    // files.
    out[path] = ref;
    if (node->IsDir()) ListNodes(results, ref, path, depth + 1, out);
  }
}

// Only every second pixel in each direction is sampled; a 96x64 grab gives 48*32 = 1536 samples.
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

void Grab(QWidget* widget, const char* name, int min_colours) {
  QApplication::processEvents();
  const QImage shot = widget->grab().toImage();
  EXPECT_GT(Colours(shot), min_colours) << name << " looks blank";
  // Screenshots go into the source tree's docs/screenshots, not the test's temporary folder.
  const fs::path folder = fs::path(SALVOR_SOURCE_DIR) / "docs" / "screenshots";
  fs::create_directories(folder);
  EXPECT_TRUE(shot.save(QString::fromStdString((folder / name).string())));
}

TEST(PreviewLinkTest, ScannedPictureAndTextArePreviewedAndThumbnailed) {
  ASSERT_TRUE(GuiEnvironment::Started()) << "the engine did not start";
  test::TempDir temp;
  fs::path image;
  ASSERT_TRUE(MakeImage(temp.path(), image)) << "mkfs.vfat or mtools failed";
  test::UnchangedGuard unchanged(image);

  // Questions and notices are answered here instead of in modal dialogs.
  QtHost& host = GuiEnvironment::Host();
  // Every question is answered "no" and logged to stderr, so no modal dialog ever blocks the test.
  host.SetPrompt([](const std::u16string& text, const std::u16string&, const std::u16string&) {
    std::fprintf(stderr, "asked: %s\n", Utf16ToUtf8(text).c_str());
    return false;
  });
  host.SetNotice([](const std::u16string& text) {
    std::fprintf(stderr, "told: %s\n", Utf16ToUtf8(text).c_str());
  });
  MainWindow window(host);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.StartFromModePage(kModeDeleted);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Devices()->Enumerating(); }, 60000));
  window.Devices()->SelectExtra(ExtraEntry::kImage);
  window.Devices()->ChooseImage(platform::FromNativePath(image.string()));
  // The scan starts only once no worker thread is left running, waiting up to 60 s.
  ASSERT_TRUE(QTest::qWaitFor([] { return LiveThreads() == 0; }, 60000))
      << LiveThreads() << " worker threads still live";
  window.ScanChosenTarget();
  ASSERT_EQ(window.CurrentPage(), window.Results());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.WorkRunning(); }, 60000));
  // Events still queued are given 50 ms to be handled before the results are read.
  QTest::qWait(50);

  ResultSet& results = window.Found();
  std::map<std::string, NodeRef> nodes;
  for (uint32_t slot = ResultSet::kFirstPartitionSlot; slot < results.SlotCount(); ++slot)
    ListNodes(results, NodeRef::Slot(slot, NodeTable::kRoot), "", 0, nodes);
  // Matches by path suffix and returns the first hit in the map's sorted order. "/PICS/photo.png"
  // does not end with "/PICS", so the two lookups cannot clash.
  auto find = [&](const std::string& tail) -> std::optional<NodeRef> {
    for (const auto& [path, ref] : nodes)
      if (path.size() >= tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        return ref;
    return std::nullopt;
  };
  const auto photo = find("/PICS/photo.png");
  const auto pics = find("/PICS");
  const auto note = find("/notes.txt");
  ASSERT_TRUE(photo && pics && note) << "the image's files were not listed";

  // The pane's "Preview" command reaches the results page, which opens the window.
  ResultsPage* page = window.Results();
  ResultPane* pane = page->Pane(kModePartitionTrees);
  // The command is run on the partition-tree pane directly, with no click on the list.
  pane->RunCommand(ResultPane::Command::Preview, *photo);
  PreviewWindow* preview = page->Previews()->Window();
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->isVisible());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return preview->CurrentView() == PreviewWindow::View::Picture; }, 10000));
  EXPECT_EQ(preview->CurrentRef(), *photo);
  // The picture preview must show more than 50 sampled colours, but the text preview only more
  // than 4.
  Grab(preview, "preview-picture.png", 50);

  pane->RunCommand(ResultPane::Command::Preview, *note);
  // A second preview reuses the open window instead of opening another.
  EXPECT_EQ(page->Previews()->Window(), preview);  // one window, its content replaced
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return preview->CurrentView() == PreviewWindow::View::Text; }, 10000));
  EXPECT_TRUE(preview->ShownText().contains(QStringLiteral("the quick brown fox")));
  Grab(preview, "preview-text.png", 4);
  preview->close();

  // The thumbnail list of PICS asks the worker; the made thumbnail's notice comes back to
  // the GUI thread as a result-window event.
  bool ready_seen = false;
  // The connection is kept so it can be removed before the test ends. The lambda captures locals
  // by reference, while the host lives for the whole program.
  const auto seen = QObject::connect(&GuiEnvironment::Host(), &QtHost::thumbnailReady,
                                     [&](quint64, quint32 slot_ref, quint32 number) {
                                       // Only the photo's own notice counts; thumbnails of other
                                       // nodes are ignored.
                                       if (slot_ref == photo->slot_ref && number == photo->number)
                                         ready_seen = true;
                                     });
  // The thumbnail style is set before the folder opens, so opening PICS queues thumbnail jobs.
  page->SetListStyle(ListStyle::Thumbnails);
  pane->OpenDirectory(*pics);
  const auto node = results.GetNode(*photo);
  ASSERT_TRUE(node);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready_seen; }, 10000));
  EXPECT_EQ(node->GetThumbState(), ThumbState::Made);
  const auto thumbnail = node->thumbnail.Get();
  ASSERT_TRUE(thumbnail);
  EXPECT_TRUE(thumbnail->IsPicture());
  // The thumbnail's longer side is at most 160.
  EXPECT_LE(std::max(thumbnail->width, thumbnail->height), 160u);
  QObject::disconnect(seen);

  // A new scan resets the results: the queue is emptied and the window goes.
  page->BeginScan(true);
  EXPECT_TRUE(page->Previews()->Worker().QueuedJobs().empty());
  EXPECT_FALSE(page->Previews()->Window());
  // Ends what BeginScan started, so the page is not left in its scanning state.
  page->OnScanFinished();
}

}  // namespace
}  // namespace salvor::gui
