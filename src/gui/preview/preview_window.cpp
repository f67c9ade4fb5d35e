/*
 * Shows one found file at a time on a stack of pages: a waiting page with the file's details, a
 * decoded picture, text, a hexadecimal dump, or a media page driven by a player. ShowWaiting fixes
 * the file in ref_, and ShowPacket then fills the dump and picks the content page. That page is
 * kept in content_view_, so the hex and back buttons can switch between it and the dump. ShowMedia
 * instead takes a player and an opener: the play button opens or toggles the player, and a timer
 * pulls frames while it plays. SetView is the one place that picks the page and keeps the buttons'
 * visibility and enablement in step with it.
 */
#include "gui/preview/preview_window.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/format.h"
#include "base/texts.h"
#include "preview/hex_dump.h"

namespace salvor::gui {

namespace {

// The largest picture the pane shows; bigger ones are decoded scaled down.
constexpr uint32_t kPaneWidth = 1024;
constexpr uint32_t kPaneHeight = 768;
// The frame timer fires every 40 ms, so at most 25 frames a second are fetched from the player.
constexpr int kFrameIntervalMs = 40;

QString Text(std::u16string_view key) {
  return QString::fromStdU16String(GetText(key));
}

QPixmap ToPixmap(const NodeThumbnail& picture) {
  // Wraps the thumbnail's 32-bit ARGB pixels without copying them, since a QImage built over
  // external data only refers to it. The row stride is width times 4, computed in qsizetype so
  // that a wide picture cannot overflow int; for example, width 1024 gives 4096 bytes a row.
  const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()),
                     static_cast<int>(picture.width), static_cast<int>(picture.height),
                     static_cast<qsizetype>(picture.width) * 4, QImage::Format_ARGB32);
  // copy() makes the image own its pixels before the conversion, so the pixmap never refers to
  // picture.pixels, which the caller may free right after.
  return QPixmap::fromImage(image.copy());
}

}  // namespace

PreviewWindow::PreviewWindow(std::shared_ptr<const preview::PictureDecoder> decoder,
                             QWidget* parent)
    : QWidget(parent), decoder_(std::move(decoder)) {
  setWindowTitle(Text(u"Preview"));
  stack_ = new QStackedWidget(this);
  waiting_ = new QLabel(stack_);
  waiting_->setAlignment(Qt::AlignCenter);
  waiting_->setWordWrap(true);
  picture_ = new QLabel(stack_);
  picture_->setAlignment(Qt::AlignCenter);
  text_ = new QPlainTextEdit(stack_);
  text_->setReadOnly(true);
  dump_ = new QPlainTextEdit(stack_);
  dump_->setReadOnly(true);
  dump_->setLineWrapMode(QPlainTextEdit::NoWrap);
  dump_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  media_page_ = new QWidget(stack_);
  media_picture_ = new QLabel(media_page_);
  media_picture_->setAlignment(Qt::AlignCenter);
  media_message_ = new QLabel(media_page_);
  media_message_->setWordWrap(true);
  auto* media_layout = new QVBoxLayout(media_page_);
  media_layout->addWidget(media_picture_, 1);
  media_layout->addWidget(media_message_);
  // The pages are added once here; SetView chooses among them by widget, so their order in the
  // stack does not matter.
  for (QWidget* page : {static_cast<QWidget*>(waiting_), static_cast<QWidget*>(picture_),
                        static_cast<QWidget*>(text_), static_cast<QWidget*>(dump_), media_page_})
    stack_->addWidget(page);

  play_ = new QPushButton(Text(u"PlayMedia"), this);
  hex_ = new QPushButton(Text(u"PreviewBtnHex"), this);
  back_ = new QPushButton(Text(u"PreviewBtnImage"), this);
  recover_ = new QPushButton(Text(u"PreviewBtnRecover"), this);
  open_ = new QPushButton(Text(u"PreviewBtnOpen"), this);
  close_ = new QPushButton(Text(u"PreviewBtnClose"), this);
  note_ = new QLabel(Text(u"PreviewReferNote"), this);
  // Runs only while media plays; each tick calls OnFrameTimer.
  frame_timer_ = new QTimer(this);
  frame_timer_->setInterval(kFrameIntervalMs);

  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {play_, hex_, back_, recover_, open_, close_})
    buttons->addWidget(button);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(stack_, 1);
  layout->addLayout(buttons);
  layout->addWidget(note_);

  connect(hex_, &QPushButton::clicked, this, [this] { OnHex(); });
  connect(back_, &QPushButton::clicked, this, [this] { OnBack(); });
  connect(play_, &QPushButton::clicked, this, [this] { OnPlay(); });
  connect(recover_, &QPushButton::clicked, this, [this] { emit recoverRequested(ref_); });
  connect(open_, &QPushButton::clicked, this, [this] { emit openRequested(ref_); });
  // The player is stopped before the window closes, so no playback or frame fetching goes on
  // behind a closed window.
  connect(close_, &QPushButton::clicked, this, [this] {
    StopMedia();
    emit closeRequested();
    close();
  });
  connect(frame_timer_, &QTimer::timeout, this, [this] { OnFrameTimer(); });
  // Starts on the waiting page with no player, so recover and open start disabled.
  SetView(View::Waiting);
  resize(760, 560);
}

PreviewWindow::~PreviewWindow() {
  // Stops and releases the player while frame_timer_, a child that Qt deletes only after this
  // body, still exists.
  StopMedia();
}

void PreviewWindow::SetView(View view) {
  view_ = view;
  switch (view) {
    case View::Waiting:
      stack_->setCurrentWidget(waiting_);
      break;
    case View::Picture:
      stack_->setCurrentWidget(picture_);
      break;
    case View::Text:
      stack_->setCurrentWidget(text_);
      break;
    case View::HexDump:
      stack_->setCurrentWidget(dump_);
      break;
    case View::Media:
      stack_->setCurrentWidget(media_page_);
      break;
  }
  // Buttons follow the page: on a picture or text page, hex switches to the dump. On the dump,
  // back returns to content_view_, and it is hidden when the dump is the only content. Play shows
  // only on the media page. For example, after a picture, the dump shows back but not hex, and the
  // picture page shows hex but not back.
  const bool content = view != View::Waiting && view != View::Media;
  hex_->setVisible(content && view != View::HexDump);
  back_->setVisible(view == View::HexDump && content_view_ != View::HexDump);
  play_->setVisible(view == View::Media);
  // Recover and open need a shown page other than waiting, or an open player; on the bare waiting
  // page both are disabled.
  recover_->setEnabled(view != View::Waiting || player_ != nullptr);
  open_->setEnabled(view != View::Waiting || player_ != nullptr);
}

void PreviewWindow::ShowWaiting(NodeRef ref, const FileNode& node) {
  // Any playback of the previous file ends before this one is shown.
  StopMedia();
  // The preview's own button texts (the player shows others).
  hex_->setText(Text(u"PreviewBtnHex"));
  recover_->setText(Text(u"PreviewBtnRecover"));
  open_->setText(Text(u"PreviewBtnOpen"));
  close_->setText(Text(u"PreviewBtnClose"));
  note_->setText(Text(u"PreviewReferNote"));
  ref_ = ref;
  // HexDump here keeps back hidden until a packet names a richer content page.
  content_view_ = View::HexDump;
  // Old contents are cleared, so a view switch can never show the previous file's picture, text or
  // dump.
  text_->clear();
  dump_->clear();
  picture_->clear();
  // The name falls back to empty when the node has none; the lines are joined by newlines, with a
  // blank line under the heading.
  const QString lines[] = {
      Text(u"PreviewWaiting"),
      QString(),
      Text(u"PreviewLabelName") + QString::fromStdU16String(node.name.value_or(u"")),
      Text(u"PreviewLabelSize") + QString::fromStdU16String(FormatBytes(node.size)),
      Text(u"PreviewLabelCreated") + QString::fromStdU16String(FormatPackedTime(node.created)),
      Text(u"PreviewLabelModified") + QString::fromStdU16String(FormatPackedTime(node.modified)),
  };
  QStringList all;
  for (const QString& line : lines) all << line;
  waiting_->setText(all.join(QChar(u'\n')));
  SetView(View::Waiting);
}

void PreviewWindow::ShowPacket(NodeRef ref, const preview::PreviewPacket& packet) {
  // Only the file last given to ShowWaiting is shown; a late packet for an earlier file is
  // dropped.
  if (!(ref == ref_)) return;
  // The dump is filled for every kind of packet, so the hex button always has something to show.
  dump_->setPlainText(QString::fromStdU16String(preview::MakeHexDump(packet.data)));
  if (packet.IsPicture()) {
    std::optional<NodeThumbnail> picture;
    // Without a decoder, or when it gives back no picture, the file falls to the text page in the
    // else branch.
    if (decoder_) picture = decoder_->Decode(packet.data, kPaneWidth, kPaneHeight);
    if (picture && picture->IsPicture()) {
      picture_->setPixmap(ToPixmap(*picture));
      // back_ is visible only on the dump, so it takes the label of the page it returns to.
      back_->setText(Text(u"BrowseImg"));
      content_view_ = View::Picture;
      SetView(View::Picture);
    } else {
      // A picture the reader refuses (damaged, cut off, too large): said so, with its dump.
      text_->setPlainText(Text(u"PreviewCannotShow"));
      back_->setText(Text(u"BrowseText"));
      content_view_ = View::Text;
      SetView(View::Text);
    }
    return;
  }
  // Text packets get the recover hint appended after a blank line.
  if (packet.view_kind == preview::kViewText || preview::IsTextType(packet.view_kind)) {
    text_->setPlainText(QString::fromStdU16String(packet.text) + QStringLiteral("\n\n") +
                        Text(u"ClickBelowRecoverButton"));
    back_->setText(Text(u"BrowseText"));
    content_view_ = View::Text;
    SetView(View::Text);
    return;
  }
  // Any other kind is shown only as the dump, with back hidden.
  ShowDumpOnly();
}

void PreviewWindow::ShowDumpOnly() {
  content_view_ = View::HexDump;
  SetView(View::HexDump);
}

void PreviewWindow::OnHex() {
  SetView(View::HexDump);
}

void PreviewWindow::OnBack() {
  SetView(content_view_);
}

// The picture and media pages have no text, so they give an empty string.
QString PreviewWindow::ShownText() const {
  if (view_ == View::Text) return text_->toPlainText();
  if (view_ == View::HexDump) return dump_->toPlainText();
  if (view_ == View::Waiting) return waiting_->text();
  return {};
}

QString PreviewWindow::MediaMessage() const {
  return media_message_->text();
}

// ---- Media -------------------------------------------------------------------------------

void PreviewWindow::ShowMedia(std::unique_ptr<preview::MediaPlayer> player, MediaOpener open,
                              bool audio) {
  // Any earlier player is stopped and released before the new one is taken.
  StopMedia();
  player_ = std::move(player);
  opener_ = std::move(open);
  audio_ = audio;
  // The player window's own texts, by their keys.
  waiting_->setText(Text(u"PreparePreview"));
  hex_->setText(Text(u"BrowseHex"));
  recover_->setText(Text(u"Recover"));
  open_->setText(Text(u"Open"));
  close_->setText(Text(u"Close"));
  note_->setText(Text(u"PreviewForRefer"));
  // The old frame and message are cleared; ShowWaiting later restores the preview labels replaced
  // here.
  media_message_->clear();
  media_picture_->clear();
  play_->setText(Text(u"PlayMedia"));
  content_view_ = View::Media;
  SetView(View::Media);
}

void PreviewWindow::OnPlay() {
  if (!player_) return;
  // A stopped player is opened through the opener on a press; without an opener, the state error
  // is shown. On failure the timer is not started, and play keeps its start label.
  if (player_->CurrentState() == preview::MediaPlayer::kStopped) {
    media_message_->clear();
    const int result = opener_ ? opener_(*player_) : SALVOR_PLAYER_ERR_STATE;
    if (result != SALVOR_PLAYER_OK) {
      ShowPlayerError(result);
      return;
    }
    play_->setText(Text(u"Pause"));
    frame_timer_->start();
    return;
  }
  // Otherwise play toggles between playing and paused; if the toggle fails, nothing on screen
  // changes.
  if (!player_->TogglePlay()) return;
  const bool playing = player_->CurrentState() == preview::MediaPlayer::kPlaying;
  play_->setText(Text(playing ? u"Pause" : u"Continue"));
  // Frames are fetched only while playing; pausing stops the timer, so the last frame stays.
  if (playing) {
    media_message_->clear();
    frame_timer_->start();
  } else {
    frame_timer_->stop();
  }
}

void PreviewWindow::OnFrameTimer() {
  if (!player_) return;
  NodeThumbnail frame;
  // Each tick takes at most one frame from the player.
  const auto got = player_->NextFrame(frame);
  if (got == preview::MediaPlayer::Fetch::kFrame) {
    // The frame is scaled to the label's current size with its aspect kept, so a resized window
    // shows it larger or smaller.
    media_picture_->setPixmap(ToPixmap(frame).scaled(media_picture_->size(), Qt::KeepAspectRatio,
                                                     Qt::SmoothTransformation));
    return;
  }
  if (got == preview::MediaPlayer::Fetch::kEnd) {
    // Paused at the end: the play button starts again from the beginning.
    frame_timer_->stop();
    player_->TogglePlay();
    play_->setText(Text(u"Continue"));
    media_message_->setText(Text(u"PlayerEnd"));
  } else if (got == preview::MediaPlayer::Fetch::kError) {
    frame_timer_->stop();
    player_->Stop();
    ShowPlayerError(SALVOR_PLAYER_ERR_CODEC);
  }
}

void PreviewWindow::ShowPlayerError(int result) {
  // The heading depends on audio_, which ShowMedia set.
  QString message = Text(audio_ ? u"PlayerAudioFormatErr" : u"PlayerVideoFormatErr");
  const int index = preview::PlayerErrorIndex(result);
  static constexpr std::u16string_view kErrors[] = {u"PlayerErr0", u"PlayerErr1", u"PlayerErr2",
                                                    u"PlayerErr3"};
  // Only indexes 0 to 3 add a type line; any other index, such as a negative one, leaves just the
  // heading.
  if (index >= 0 && index <= 3)
    message += QChar(u'\n') + Text(u"PlayerErrType") + Text(kErrors[index]);
  media_message_->setText(message);
  play_->setText(Text(u"PlayMedia"));
}

void PreviewWindow::StopMedia() {
  if (frame_timer_) frame_timer_->stop();
  if (player_) player_->Stop();
  // opener_ is dropped together with the player, so OnPlay does nothing until ShowMedia supplies
  // both again.
  player_.reset();
  opener_ = nullptr;
}

}  // namespace salvor::gui
