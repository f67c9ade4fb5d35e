#include "gui/preview_link.h"

#include <QWidget>

#include "carving/catalogue.h"
#include "device/sector_reader.h"
#include "gui/gui_text.h"
#include "gui/preview/preview_window.h"
#include "imaging/qt_picture_decoder.h"
#include "preview/player_plugin.h"

namespace salvor::gui {

PreviewLink::PreviewLink(ResultSet& results, QObject* parent,
                         preview::PreviewWorker::Options options)
    : QObject(parent),
      results_(results),
      decoder_(std::make_shared<imaging::QtPictureDecoder>()),
      worker_(std::make_unique<preview::PreviewWorker>(results, decoder_, std::move(options))) {
  // Runs on the worker's thread: the packet travels to the GUI thread as a queued call, so
  // the worker never waits for the window. Calls still queued when this object goes are
  // dropped with it.
  worker_->SetPacketHandler([this](NodeRef ref, preview::PreviewPacket packet) {
    QMetaObject::invokeMethod(
        this,
        [this, ref, packet = std::move(packet)] {
          if (window_) window_->ShowPacket(ref, packet);
        },
        Qt::QueuedConnection);
  });
}

PreviewLink::~PreviewLink() {
  Shutdown();
}

void PreviewLink::Shutdown() {
  worker_->Shutdown();
}

PreviewWindow* PreviewLink::EnsureWindow() {
  if (window_) return window_;
  // A window of its own, owned by the main window so that it never outlives it.
  window_ = new PreviewWindow(decoder_, qobject_cast<QWidget*>(parent()));
  window_->setObjectName(QStringLiteral("previewWindow"));
  window_->setWindowFlag(Qt::Window);
  window_->resize(640, 480);
  connect(window_, &PreviewWindow::recoverRequested, this, &PreviewLink::recoverRequested);
  connect(window_, &PreviewWindow::openRequested, this, &PreviewLink::openRequested);
  return window_;
}

void PreviewLink::Preview(NodeRef ref) {
  const std::shared_ptr<FileNode> node = results_.GetNode(ref);
  if (!node || node->IsDir()) return;
  PreviewWindow* window = EnsureWindow();
  window->ShowWaiting(ref, *node);
  window->show();
  window->raise();
  window->activateWindow();
  if (ShowVideo(ref, *node)) return;
  worker_->RequestPreview(ref);
}

bool PreviewLink::ShowVideo(NodeRef ref, const FileNode& node) {
  if (node.size == 0 || !IsVideoType(node.type_code)) return false;
  if (!player_plugin_) player_plugin_ = preview::CreatePlayerKernelPlugin();
  const std::shared_ptr<preview::PlayerFactory> factory =
      player_plugin_->QueryService("PlayerFactory");
  if (!factory) return false;
  std::unique_ptr<preview::MediaPlayer> player = factory->CreatePlayer();
  if (!player) return false;
  // The media is read through the file's extents on the device scanned now.
  window_->ShowMedia(
      std::move(player),
      [&results = results_, ref](preview::MediaPlayer& media) {
        return media.OpenNode(results, ref, results.Device());
      },
      false);
  return true;
}

ThumbnailRequester PreviewLink::Requester() {
  return [this](NodeRef ref) {
    if (const std::shared_ptr<FileNode> node = results_.GetNode(ref))
      worker_->RequestThumbnail(node, ref);
  };
}

void PreviewLink::ResetResults() {
  worker_->ClearThumbnailQueue();
  // Its file may be gone; deleting the window also stops a running player.
  if (window_) window_->deleteLater();
  window_ = nullptr;
}

}  // namespace salvor::gui
