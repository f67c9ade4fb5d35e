/*
 * Runs preview and thumbnail jobs on one background thread, or on the caller's thread through
 * RunNext. Requests add jobs to a shared deque under lock_; the newest job runs first, at most one
 * preview waits and it stays at the back, and jobs beyond kQueueLimit are dropped from the oldest
 * end. Each node's thumbnail state moves between NotTried, Queued, Made and Failed so that a node
 * is queued only once. Results go to the handlers, which are copied under the lock and called
 * outside it.
 */
#include "preview/preview_worker.h"

#include <algorithm>

#include "base/texts.h"
#include "carving/docs/document_text.h"
#include "device/sector_reader.h"
#include "fs/found_file.h"

namespace salvor::preview {

namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Copies the node's size, type and location when the request is made; a node without a name counts
// as having no text extension.
PreviewJob MakeJob(uint8_t kind, NodeRef ref, const std::shared_ptr<FileNode>& node) {
  PreviewJob job;
  job.kind = kind;
  job.ref = ref;
  job.size = node->size;
  job.type_code = JobTypeCode(node->type_code, node->name.value_or(u""));
  job.start_lba = node->start_lba;
  job.resident = node->flags.Has(NodeFlag::Resident);
  job.node = node;
  return job;
}

// Used when no reader is configured; a file that cannot be opened reads 0 bytes, which the caller
// treats as a failed read.
uint64_t ReadThroughResultsDevice(const ResultSet& results, NodeRef ref, uint8_t* buffer,
                                  uint64_t length) {
  auto file = FoundFile::Open(results, ref, results.Device());
  return file ? file->Read(0, buffer, length) : 0;
}

}  // namespace

PreviewWorker::PreviewWorker(ResultSet& results, std::shared_ptr<const PictureDecoder> decoder)
    : PreviewWorker(results, std::move(decoder), Options{}) {}

PreviewWorker::PreviewWorker(ResultSet& results, std::shared_ptr<const PictureDecoder> decoder,
                             Options options)
    : results_(results), decoder_(std::move(decoder)), options_(std::move(options)) {
  // Without the thread, jobs run only when the owner calls RunNext.
  if (options_.start_thread) thread_ = std::thread([this] { Loop(); });
}

PreviewWorker::~PreviewWorker() {
  Shutdown();
}

void PreviewWorker::SetPacketHandler(PacketHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  packet_handler_ = std::move(handler);
}

void PreviewWorker::SetThumbnailHandler(ThumbnailHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  thumbnail_handler_ = std::move(handler);
}

bool PreviewWorker::RequestPreview(NodeRef ref) {
  auto node = results_.GetNode(ref);
  // Unknown references and directories are not previewed.
  if (!node || node->IsDir()) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    // A newer preview replaces one still waiting at the back, so only the latest selection is
    // shown.
    if (!queue_.empty() && queue_.back().kind == PreviewJob::kPreview) queue_.pop_back();
    queue_.push_back(MakeJob(PreviewJob::kPreview, ref, node));
  }
  wake_.notify_one();
  return true;
}

bool PreviewWorker::RequestThumbnail(const std::shared_ptr<FileNode>& node, NodeRef ref) {
  if (!node) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    // The state is checked and changed under lock_, and the exchanges keep a node from being
    // queued twice.
    const ThumbState state = node->GetThumbState();
    if (state == ThumbState::Queued) return false;
    if (state == ThumbState::Made) {
      if (node->thumbnail) return true;
      // Made once but since dropped: made again.
      if (!node->ExchangeThumbState(ThumbState::Made, ThumbState::Queued)) return false;
    } else {
      // Only non-empty files within kPreviewSizeLimit of a thumbnail type qualify; any other node
      // is marked Failed at once.
      const bool qualifies = node->IsFile() && node->size != 0 && node->size <= kPreviewSizeLimit &&
                             IsThumbnailType(node->type_code);
      if (!qualifies) {
        node->SetThumbState(ThumbState::Failed);
        return false;
      }
      // A failed thumbnail is not tried again until the results are reset.
      if (!node->ExchangeThumbState(ThumbState::NotTried, ThumbState::Queued)) return false;
    }
    PreviewJob job = MakeJob(PreviewJob::kThumbnail, ref, node);
    if (!queue_.empty() && queue_.back().kind == PreviewJob::kPreview) {
      // The preview stays last so that it runs next.
      queue_.insert(queue_.end() - 1, std::move(job));
    } else {
      queue_.push_back(std::move(job));
    }
  }
  wake_.notify_one();
  return true;
}

void PreviewWorker::ClearThumbnailQueue() {
  std::lock_guard<std::mutex> guard(lock_);
  // Queued thumbnails go back to NotTried so that a later request can queue them again; previews
  // are dropped with them.
  for (const PreviewJob& job : queue_)
    if (job.kind == PreviewJob::kThumbnail)
      job.node->ExchangeThumbState(ThumbState::Queued, ThumbState::NotTried);
  queue_.clear();
}

void PreviewWorker::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second call returns at once when stopping was already set and there is no thread left to
    // join.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined outside the lock because Loop needs lock_ to see stopping_; the queue is cleared after
  // the join, so no job can be taken meanwhile.
  if (thread_.joinable()) thread_.join();
  ClearThumbnailQueue();
}

std::vector<PreviewJob> PreviewWorker::QueuedJobs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {queue_.begin(), queue_.end()};
}

std::optional<PreviewJob> PreviewWorker::TakeLocked() {
  // Over the limit, the oldest jobs at the front are dropped, and their nodes return to NotTried;
  // with two jobs over the limit, the two oldest go.
  while (queue_.size() > kQueueLimit) {
    const PreviewJob& oldest = queue_.front();
    if (oldest.kind == PreviewJob::kThumbnail)
      oldest.node->ExchangeThumbState(ThumbState::Queued, ThumbState::NotTried);
    queue_.pop_front();
  }
  if (queue_.empty()) return std::nullopt;
  PreviewJob job = std::move(queue_.back());  // newest first
  queue_.pop_back();
  return job;
}

bool PreviewWorker::RunNext() {
  std::optional<PreviewJob> job;
  {
    std::lock_guard<std::mutex> guard(lock_);
    job = TakeLocked();
  }
  // False when nothing was queued.
  if (!job) return false;
  Run(*job);
  return true;
}

void PreviewWorker::Loop() {
  // Not counted among the scan's workers: it lives as long as the program, and a new scan
  // waits only for the workers of the last one.
  for (;;) {
    std::optional<PreviewJob> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Stopping ends the loop even with jobs still queued; Shutdown clears them.
      if (stopping_) return;
      job = TakeLocked();
    }
    if (job) Run(*job);
  }
}

void PreviewWorker::Run(const PreviewJob& job) {
  if (job.kind == PreviewJob::kPreview)
    RunPreview(job);
  else
    RunThumbnail(job);
}

uint32_t PreviewWorker::CodePage() const {
  // The option's callback, when set, overrides the document code page.
  return options_.code_page ? options_.code_page() : docs::DocumentCodePage();
}

uint64_t PreviewWorker::Read(const PreviewJob& job, std::vector<uint8_t>& data, uint64_t length) {
  // The buffer is zero-filled to the full length; the count is clamped so that a reader reporting
  // more than asked cannot exceed it.
  data.assign(static_cast<size_t>(length), 0);
  const uint64_t got = options_.reader
                           ? options_.reader(job.ref, data.data(), length)
                           : ReadThroughResultsDevice(results_, job.ref, data.data(), length);
  return std::min(got, length);
}

void PreviewWorker::RunPreview(const PreviewJob& job) {
  PreviewPacket packet;
  if (job.size == 0) {
    packet = TextPacket(GetText(u"EmptyFile"));
  } else {
    // Oversized and unknown files show a dump of their first megabyte only.
    const bool dump_only =
        job.size >= kFourGiB || job.size > kPreviewSizeLimit || job.type_code == kTypeUnknown;
    const uint64_t wanted = dump_only ? std::min(job.size, kDumpReadBytes) : job.size;
    std::vector<uint8_t> data;
    // Fewer bytes than wanted shows the read-failure text instead of partial data.
    if (Read(job, data, wanted) < wanted)
      packet = TextPacket(GetText(u"ReadDataFailed"));
    else
      packet = BuildPreviewPacket(job.type_code, std::move(data), !dump_only, CodePage());
  }
  PacketHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Copied under the lock and called outside it, so the handler may call back into the worker
    // without deadlock.
    handler = packet_handler_;
  }
  if (handler) handler(job.ref, std::move(packet));
}

void PreviewWorker::RunThumbnail(const PreviewJob& job) {
  std::shared_ptr<const NodeThumbnail> thumbnail;
  std::vector<uint8_t> data;
  // The whole file is read; an empty, oversized or short-read file gets no thumbnail.
  if (job.size != 0 && job.size <= kPreviewSizeLimit && Read(job, data, job.size) == job.size) {
    if (IsPictureType(job.type_code)) {
      if (decoder_) {
        if (auto picture =
                decoder_->Decode(data, options_.thumbnail_width, options_.thumbnail_height);
            picture && picture->IsPicture())
          thumbnail = std::make_shared<NodeThumbnail>(std::move(*picture));
      }
    } else if (IsDocumentThumbnailType(job.type_code) && HasDocumentSignature(data)) {
      if (auto text = docs::ExtractDocumentText(job.type_code, data, CodePage());
          text && !text->empty()) {
        auto made = std::make_shared<NodeThumbnail>();
        made->text = text->substr(0, kThumbnailTextUnits);
        thumbnail = std::move(made);
      }
    }
  }
  if (!thumbnail) {
    // Any miss marks the node Failed, which a later request does not retry.
    job.node->SetThumbState(ThumbState::Failed);
    return;
  }
  // The thumbnail is stored before the state becomes Made, so anyone who sees Made finds it; then
  // the results and the handler are told.
  job.node->thumbnail.Set(std::move(thumbnail));
  job.node->SetThumbState(ThumbState::Made);
  results_.NotifyThumbnailReady(job.ref);
  ThumbnailHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    handler = thumbnail_handler_;
  }
  if (handler) handler(job.ref);
}

}  // namespace salvor::preview
