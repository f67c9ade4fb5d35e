// The preview window on the offscreen platform: a picture packet, a text packet, a picture
// the reader refuses, the dump toggle, and the player's view; each grabbed to a PNG.
#include "gui/preview/preview_window.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstring>
#include <fstream>

#include "base/texts.h"
#include "imaging/qt_picture_decoder.h"
#include "support/test_support.h"

namespace salvor::gui {
namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which the
// video test rejects before use.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a 300x200 PNG in memory, blue with its left half yellow, so a grab of the decoded picture
// holds more than one colour and the byte dump starts with the PNG signature.
std::vector<uint8_t> PngBytes() {
  QImage image(300, 200, QImage::Format_RGB32);
  image.fill(Qt::blue);
  // The painter is a temporary, so it finishes painting at the end of this statement, before the
  // image is saved below.
  QPainter(&image).fillRect(0, 0, 150, 200, Qt::yellow);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  return {bytes.begin(), bytes.end()};
}

class PreviewWindowTest : public ::testing::Test {
 protected:
  // ShowWaiting runs before show(), so every test starts in the Waiting view for ref_ and node_.
  void SetUp() override {
    InstallProcessTables(test::EnglishTables());
    node_.name = u"holiday.png";
    node_.size = 1234;
    owned_ = std::make_unique<PreviewWindow>(std::make_shared<imaging::QtPictureDecoder>());
    owned_->ShowWaiting(ref_, node_);
    owned_->show();
  }

  // Saves what the window shows and checks it is not one flat colour.
  void Grab(const std::string& name) {
    // ASSERT_* inside this helper only returns from Grab; the calling test keeps running after a
    // failed grab.
    const QImage shot = window().grab().toImage();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString((dir_ / name).string())));
    EXPECT_GT(std::filesystem::file_size(dir_ / name), 1000u);
  }

  test::TempDir dir_;
  FileNode node_;
  NodeRef ref_ = NodeRef::Slot(4, 77);
  // Made after the texts are installed.
  std::unique_ptr<PreviewWindow> owned_;
  PreviewWindow& window() { return *owned_; }
};

TEST_F(PreviewWindowTest, ShowsAPictureAndItsDump) {
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Waiting);
  EXPECT_TRUE(window().ShownText().contains(QString::fromStdU16String(GetText(u"PreviewWaiting"))));
  EXPECT_TRUE(window().ShownText().contains("holiday.png"));
  preview::PreviewPacket packet;
  packet.view_kind = 47;  // png
  packet.data = PngBytes();
  // A packet for another file is ignored.
  window().ShowPacket(NodeRef::Slot(4, 78), packet);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Waiting);
  window().ShowPacket(ref_, packet);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Picture);
  Grab("picture.png");

  // Buttons are found by their translated texts, which come from the tables installed in SetUp.
  auto buttons = window().findChildren<QPushButton*>();
  QPushButton* hex = nullptr;
  QPushButton* back = nullptr;
  for (QPushButton* b : buttons) {
    if (b->text() == QString::fromStdU16String(GetText(u"PreviewBtnHex"))) hex = b;
    if (b->text() == QString::fromStdU16String(GetText(u"BrowseImg"))) back = b;
  }
  ASSERT_TRUE(hex && back);
  // The dump view starts with a header row, and its first data row holds offset 000000 followed by
  // the PNG signature bytes.
  QTest::mouseClick(hex, Qt::LeftButton);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::HexDump);
  EXPECT_TRUE(window().ShownText().startsWith("Offset  0  1"));
  EXPECT_TRUE(window().ShownText().contains("000000 89 50 4E 47"));
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Picture);
}

TEST_F(PreviewWindowTest, ShowsTextAndRefusedPictures) {
  // A text packet switches to the Text view, which shows the text first and the recover hint last.
  window().ShowPacket(ref_, preview::TextPacket(u"\u4E2D\u6587 text line"));
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Text);
  EXPECT_TRUE(
      window().ShownText().startsWith(QString::fromStdU16String(u"\u4E2D\u6587 text line")));
  EXPECT_TRUE(window().ShownText().endsWith(
      QString::fromStdU16String(GetText(u"ClickBelowRecoverButton"))));
  Grab("text.png");

  // Cut to 60 bytes, the PNG can no longer be decoded, so the window falls back to the Text view
  // with only the cannot-show message.
  preview::PreviewPacket broken;
  broken.view_kind = 46;
  broken.data = PngBytes();
  broken.data.resize(60);
  window().ShowPacket(ref_, broken);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Text);
  EXPECT_EQ(window().ShownText(), QString::fromStdU16String(GetText(u"PreviewCannotShow")));

  // A hex-dump packet is shown as a dump directly: the two bytes appear in the row at offset
  // 000000.
  preview::PreviewPacket dump;
  dump.view_kind = preview::kViewHexDump;
  dump.data = {0x00, 0x41};
  window().ShowPacket(ref_, dump);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::HexDump);
  EXPECT_TRUE(window().ShownText().contains("000000 00 41"));
}

TEST_F(PreviewWindowTest, RecoverAndOpenNameTheShownFile) {
  std::vector<NodeRef> recovered, opened;
  // Both signals are recorded, and each must carry the ref of the file currently shown.
  QObject::connect(&window(), &PreviewWindow::recoverRequested,
                   [&](NodeRef ref) { recovered.push_back(ref); });
  QObject::connect(&window(), &PreviewWindow::openRequested,
                   [&](NodeRef ref) { opened.push_back(ref); });
  window().ShowPacket(ref_, preview::TextPacket(u"x"));
  // One pass over the buttons clicks Recover and Open, so each vector should get exactly one
  // entry.
  for (QPushButton* b : window().findChildren<QPushButton*>()) {
    if (b->text() == QString::fromStdU16String(GetText(u"PreviewBtnRecover")))
      QTest::mouseClick(b, Qt::LeftButton);
    if (b->text() == QString::fromStdU16String(GetText(u"PreviewBtnOpen")))
      QTest::mouseClick(b, Qt::LeftButton);
  }
  EXPECT_EQ(recovered, std::vector<NodeRef>{ref_});
  EXPECT_EQ(opened, std::vector<NodeRef>{ref_});
}

// Only visible buttons count, so a hidden button from another view with the same text is skipped;
// returns nullptr if none matches.
QPushButton* ButtonWithText(QWidget& window, std::u16string_view key) {
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->isVisible() && b->text() == QString::fromStdU16String(GetText(key))) return b;
  return nullptr;
}

TEST_F(PreviewWindowTest, PlaysAVideoWithThePlayButton) {
  // The player comes from the plugin's factory service; if the factory is missing, the plugin's
  // load error is printed.
  auto plugin = preview::CreatePlayerKernelPlugin();
  auto factory = plugin->QueryService("PlayerFactory");
  ASSERT_TRUE(factory) << plugin->LoadError();
  const std::string clip = ReadFileText(SALVOR_TEST_DATA_DIR "/video/start.mp4");
  ASSERT_FALSE(clip.empty());
  // Serves reads from the clip in memory: 0 at or past the end, otherwise min(length, bytes left),
  // e.g. a 4096-byte read at offset 900 of a 1000-byte clip copies 100 bytes.
  auto reader = [&clip](uint64_t offset, uint8_t* buffer, uint32_t length) -> int64_t {
    if (offset >= clip.size()) return 0;
    const uint64_t n = std::min<uint64_t>(length, clip.size() - offset);
    std::memcpy(buffer, clip.data() + offset, n);
    return static_cast<int64_t>(n);
  };
  window().ShowMedia(
      factory->CreatePlayer(),
      [&](preview::MediaPlayer& player) { return player.Open(reader, clip.size()); }, false);
  EXPECT_EQ(window().CurrentView(), PreviewWindow::View::Media);
  // The player window's texts come by their keys.
  EXPECT_TRUE(ButtonWithText(window(), u"Recover"));
  EXPECT_TRUE(ButtonWithText(window(), u"Close"));
  QPushButton* play = ButtonWithText(window(), u"PlayMedia");
  ASSERT_TRUE(play);
  // Play turns its button into Pause, and a second click turns it into Continue.
  QTest::mouseClick(play, Qt::LeftButton);
  EXPECT_EQ(play->text(), QString::fromStdU16String(GetText(u"Pause")));
  // Gives the player time to draw frames before the window is grabbed.
  QTest::qWait(400);
  Grab("video.png");
  QTest::mouseClick(play, Qt::LeftButton);
  EXPECT_EQ(play->text(), QString::fromStdU16String(GetText(u"Continue")));

  // Media the player refuses: the video error with its type.
  window().ShowMedia(
      factory->CreatePlayer(), [](preview::MediaPlayer&) { return int{SALVOR_PLAYER_ERR_FORMAT}; },
      false);
  // The new player's Play button is looked up again, since the media view was rebuilt for it.
  QPushButton* again = ButtonWithText(window(), u"PlayMedia");
  ASSERT_TRUE(again);
  // The opener reports the format error only when Play is pressed; the message puts the video
  // format error first and the error's type last.
  QTest::mouseClick(again, Qt::LeftButton);
  EXPECT_TRUE(window().MediaMessage().startsWith(
      QString::fromStdU16String(GetText(u"PlayerVideoFormatErr"))));
  EXPECT_TRUE(window().MediaMessage().endsWith(QString::fromStdU16String(GetText(u"PlayerErr2"))));
}

}  // namespace
}  // namespace salvor::gui
