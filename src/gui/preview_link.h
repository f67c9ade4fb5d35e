// The desktop program's link to the preview worker: one worker for the program's life, the
// preview window it feeds, and the thumbnail requests of the picture lists. The worker's
// packets are handed to the window on the GUI thread; its thumbnail-ready notices reach the
// panes as result-window events through the host.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "gui/panes/pane_common.h"
#include "gui/preview/preview_window.h"
#include "preview/picture_decoder.h"
#include "preview/preview_worker.h"
#include "results/result_set.h"

class QWidget;

namespace salvor::preview {
class PlayerKernelPlugin;
}

namespace salvor::gui {

class PreviewLink : public QObject {
  Q_OBJECT

 public:
  // `options` lets tests drive the worker; the program uses the defaults.
  explicit PreviewLink(ResultSet& results, QObject* parent = nullptr,
                       preview::PreviewWorker::Options options = {});
  // Stops the worker after the job in hand: nothing is posted once this returns.
  ~PreviewLink() override;

  // Opens (or refreshes) the preview window for `ref` and queues its preview; a video is
  // handed to the player when the player plugin loads.
  void Preview(NodeRef ref);
  // What the picture lists call for every item they draw.
  ThumbnailRequester Requester();
  // The results were reset: queued thumbnails are dropped and the preview window goes.
  void ResetResults();
  void Shutdown();

  // Null until the first preview.
  PreviewWindow* Window() const { return window_; }
  preview::PreviewWorker& Worker() { return *worker_; }

 signals:
  void recoverRequested(NodeRef ref);
  void openRequested(NodeRef ref);

 private:
  PreviewWindow* EnsureWindow();
  bool ShowVideo(NodeRef ref, const FileNode& node);

  ResultSet& results_;
  std::shared_ptr<const preview::PictureDecoder> decoder_;
  std::unique_ptr<preview::PreviewWorker> worker_;
  std::unique_ptr<preview::PlayerKernelPlugin> player_plugin_;
  QPointer<PreviewWindow> window_;
};

}  // namespace salvor::gui
