// The preview window: a found file's content as a picture, as text or as a hexadecimal
// dump, and the player for videos and sounds, with the buttons to recover or open the
// file. It shows what the preview worker sends; it never reads the device itself.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "preview/picture_decoder.h"
#include "preview/player_plugin.h"
#include "preview/preview_packet.h"
#include "results/file_node.h"
#include "results/result_set.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace salvor::gui {

class PreviewWindow : public QWidget {
  Q_OBJECT

 public:
  enum class View { Waiting, Picture, Text, HexDump, Media };

  explicit PreviewWindow(std::shared_ptr<const preview::PictureDecoder> decoder,
                         QWidget* parent = nullptr);
  ~PreviewWindow() override;

  // The waiting text with the file's name, size and times, until its packet comes. Stops
  // any playback.
  void ShowWaiting(NodeRef ref, const FileNode& node);
  // A packet of the preview worker for `ref`, on the GUI thread; packets for another file
  // than the one waited for are ignored.
  void ShowPacket(NodeRef ref, const preview::PreviewPacket& packet);

  // Opens the player for the file that is waiting: `open` opens the media into the player
  // (the play button's first press) and answers a player result.
  using MediaOpener = std::function<int(preview::MediaPlayer& player)>;
  void ShowMedia(std::unique_ptr<preview::MediaPlayer> player, MediaOpener open, bool audio);

  View CurrentView() const { return view_; }
  NodeRef CurrentRef() const { return ref_; }
  // What the text pane or the dump shows (for tests and accessibility).
  QString ShownText() const;
  // The player's message line ("PlayerEnd", error texts).
  QString MediaMessage() const;

 signals:
  void recoverRequested(NodeRef ref);
  void openRequested(NodeRef ref);
  void closeRequested();

 private:
  void SetView(View view);
  void ShowDumpOnly();
  void OnHex();
  void OnBack();
  void OnPlay();
  void OnFrameTimer();
  void StopMedia();
  void ShowPlayerError(int result);

  std::shared_ptr<const preview::PictureDecoder> decoder_;
  NodeRef ref_;
  View view_ = View::Waiting;
  View content_view_ = View::HexDump;  // where "back" returns to

  QStackedWidget* stack_ = nullptr;
  QLabel* waiting_ = nullptr;
  QLabel* picture_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QPlainTextEdit* dump_ = nullptr;
  QWidget* media_page_ = nullptr;
  QLabel* media_picture_ = nullptr;
  QLabel* media_message_ = nullptr;
  QPushButton* play_ = nullptr;
  QPushButton* hex_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* recover_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* close_ = nullptr;
  QLabel* note_ = nullptr;
  QTimer* frame_timer_ = nullptr;

  std::unique_ptr<preview::MediaPlayer> player_;
  MediaOpener opener_;
  bool audio_ = false;
};

}  // namespace salvor::gui
