// The preview worker: its queue rules, the preview packets it builds from a found file's
// extents, and the thumbnail states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/texts.h"
#include "preview/preview_worker.h"
#include "preview_fixture.h"

namespace salvor::preview {
namespace {

using test::PreviewDisk;

// Decodes "PIC" followed by anything into a 2 x 1 picture.
class FakeDecoder final : public PictureDecoder {
 public:
  // Returns nothing unless the data starts with the bytes 'P', 'I', 'C', and otherwise a fixed 2 x
  // 1 picture whose two pixels the thread test compares. It also checks that the worker always
  // asks for a 160 x 160 bound.
  std::optional<NodeThumbnail> Decode(std::span<const uint8_t> data, uint32_t max_width,
                                      uint32_t max_height) const override {
    // The size test comes first, so data shorter than three bytes fails before any byte is
    // indexed. The "NOPE" bytes in the thread test fail here as well.
    if (data.size() < 3 || data[0] != 'P' || data[1] != 'I' || data[2] != 'C') return std::nullopt;
    // An EXPECT inside the decoder makes any other bound fail whichever test triggered the decode.
    EXPECT_EQ(max_width, 160u);
    EXPECT_EQ(max_height, 160u);
    NodeThumbnail out;
    out.width = 2;
    out.height = 1;
    out.pixels = {0xFFFF0000u, 0xFF00FF00u};
    return out;
  }
};

// Builds a node that belongs to no result set, under NodeTable::kRoot and named x.jpg, with the
// given size and type code. The queue tests hand it straight to RequestThumbnail.
std::shared_ptr<FileNode> LooseNode(uint64_t size, uint8_t type, uint32_t number = 6) {
  auto node = std::make_shared<FileNode>(
      test::TestNode(number, NodeTable::kRoot, u"x.jpg", NodeKind::File, size));
  node->type_code = type;
  return node;
}

// Queue rules are checked with no running thread, so the queue holds still between calls and
// QueuedJobs shows it as it is.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallRecoverTables();
    // Two files, numbers 6 and 7, each one sector long, give RequestPreview real entries to refer
    // to.
    slot_ = disk_.AddSlot(results_, {PreviewDisk::File(6, u"a.txt", 10, 165, {{10, 1}}),
                                     PreviewDisk::File(7, u"b.txt", 10, 165, {{11, 1}})});
    // Jobs run only when a test calls RunNext.
    options_.start_thread = false;
  }

  PreviewDisk disk_{64};
  ResultSet results_;
  uint32_t slot_ = 0;
  PreviewWorker::Options options_;
};

TEST_F(QueueTest, PreviewReplacesTheWaitingPreviewAndStaysLast) {
  // No decoder is given: these tests look only at queue order and states.
  PreviewWorker worker(results_, nullptr, options_);
  ASSERT_TRUE(worker.RequestPreview(NodeRef::Slot(slot_, 6)));
  // A second preview takes the place of the waiting one, so only number 7 is left.
  ASSERT_TRUE(worker.RequestPreview(NodeRef::Slot(slot_, 7)));
  auto jobs = worker.QueuedJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ref.number, 7u);

  // Type code 46 counts as a picture; the state table below shows it queues.
  auto t1 = LooseNode(100, 46, 20), t2 = LooseNode(100, 46, 21);
  EXPECT_TRUE(worker.RequestThumbnail(t1, NodeRef::Slot(slot_, 20)));
  EXPECT_TRUE(worker.RequestThumbnail(t2, NodeRef::Slot(slot_, 21)));
  jobs = worker.QueuedJobs();
  // Thumbnails go in before the preview, which stays at the end of the vector.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].ref.number, 20u);
  EXPECT_EQ(jobs[1].ref.number, 21u);
  EXPECT_EQ(jobs[2].kind, PreviewJob::kPreview);
  // The request itself marks the node Queued.
  EXPECT_EQ(t1->GetThumbState(), ThumbState::Queued);

  // A second preview still replaces the first, wherever the thumbnails went.
  ASSERT_TRUE(worker.RequestPreview(NodeRef::Slot(slot_, 6)));
  jobs = worker.QueuedJobs();
  ASSERT_EQ(jobs.size(), 3u);
  // The swap happens in place at the end: the count stays 3 and only the referenced number
  // changes.
  EXPECT_EQ(jobs[2].ref.number, 6u);

  // Newest first: the preview, then the later thumbnail.
  std::vector<uint32_t> order;
  // Both handlers record the numbers in the order the jobs finish.
  worker.SetPacketHandler([&](NodeRef ref, PreviewPacket) { order.push_back(ref.number); });
  worker.SetThumbnailHandler([&](NodeRef ref) { order.push_back(ref.number); });
  // RunNext takes from the back, so the newest job runs first: the preview of 6, leaving thumbnail
  // 21 at the back.
  EXPECT_TRUE(worker.RunNext());
  EXPECT_EQ(order, std::vector<uint32_t>{6});
  EXPECT_EQ(worker.QueuedJobs().back().ref.number, 21u);
  // Number 999 is not in the slot, so the request is refused.
  EXPECT_FALSE(worker.RequestPreview(NodeRef::Slot(slot_, 999)));
}

// 300 thumbnails plus one preview make 301 jobs. RunNext first trims the oldest thumbnails until
// 256 jobs are left (301 - 45), then takes the preview. That leaves 255 jobs, the first of them
// number 100 + 45 = 145.
TEST_F(QueueTest, CapDropsTheOldestAndClearResetsStates) {
  PreviewWorker worker(results_, nullptr, options_);
  std::vector<std::shared_ptr<FileNode>> nodes;
  for (uint32_t i = 0; i < 300; ++i) {
    nodes.push_back(LooseNode(100, 46, 100 + i));
    ASSERT_TRUE(worker.RequestThumbnail(nodes.back(), NodeRef::Slot(slot_, 100 + i)));
  }
  ASSERT_TRUE(worker.RequestPreview(NodeRef::Slot(slot_, 6)));
  EXPECT_EQ(worker.QueuedJobs().size(), 301u);
  worker.RunNext();  // 45 oldest dropped to 256, then the preview taken
  const auto jobs = worker.QueuedJobs();
  ASSERT_EQ(jobs.size(), 255u);
  EXPECT_EQ(jobs.front().ref.number, 145u);
  // Dropped nodes go back to NotTried, so a later request can queue them again.
  for (uint32_t i = 0; i < 45; ++i) EXPECT_EQ(nodes[i]->GetThumbState(), ThumbState::NotTried);
  EXPECT_EQ(nodes[45]->GetThumbState(), ThumbState::Queued);

  // Clearing empties the queue and resets every node it held. RunNext then reports false because
  // nothing is left.
  worker.ClearThumbnailQueue();
  EXPECT_TRUE(worker.QueuedJobs().empty());
  for (const auto& node : nodes) EXPECT_EQ(node->GetThumbState(), ThumbState::NotTried);
  EXPECT_FALSE(worker.RunNext());
}

// One worker serves every case, so the queue grows from case to case. Each check therefore
// compares against the size taken just before its request.
TEST_F(QueueTest, ThumbnailRequestFollowsTheNodeState) {
  PreviewWorker worker(results_, nullptr, options_);
  const NodeRef ref = NodeRef::Slot(slot_, 30);
  struct Case {
    const char* what;
    std::shared_ptr<FileNode> node;
    ThumbState before;
    bool queued;
    ThumbState after;
  };
  auto dir = LooseNode(0, 46);
  dir->SetKind(NodeKind::Dir);
  auto made = LooseNode(100, 46);
  // This node really holds a thumbnail. "made and dropped" has the Made state but no thumbnail, so
  // it is queued again.
  made->thumbnail.Set(std::make_shared<NodeThumbnail>());
  // 0x1800000 bytes (24 MiB) is still accepted and one byte more is not. Empty files, type 61 and
  // directories go straight to Failed without being queued. Types 46 and 37 are both queued.
  const Case cases[] = {
      {"picture", LooseNode(100, 46), ThumbState::NotTried, true, ThumbState::Queued},
      {"document", LooseNode(100, 37), ThumbState::NotTried, true, ThumbState::Queued},
      {"already queued", LooseNode(100, 46), ThumbState::Queued, false, ThumbState::Queued},
      {"failed before", LooseNode(100, 46), ThumbState::Failed, false, ThumbState::Failed},
      {"empty", LooseNode(0, 46), ThumbState::NotTried, false, ThumbState::Failed},
      {"above 24 MiB", LooseNode(0x1800001, 46), ThumbState::NotTried, false, ThumbState::Failed},
      {"exactly 24 MiB", LooseNode(0x1800000, 46), ThumbState::NotTried, true, ThumbState::Queued},
      {"not a picture", LooseNode(100, 61), ThumbState::NotTried, false, ThumbState::Failed},
      {"directory", dir, ThumbState::NotTried, false, ThumbState::Failed},
      {"made and held", made, ThumbState::Made, false, ThumbState::Made},
      {"made and dropped", LooseNode(100, 46), ThumbState::Made, true, ThumbState::Queued},
  };
  for (const Case& c : cases) {
    c.node->SetThumbState(c.before);
    const size_t before = worker.QueuedJobs().size();
    worker.RequestThumbnail(c.node, ref);
    EXPECT_EQ(worker.QueuedJobs().size(), before + (c.queued ? 1 : 0)) << c.what;
    EXPECT_EQ(c.node->GetThumbState(), c.after) << c.what;
  }
}

// Each Preview call builds a new worker over the same disk and results. Only the slots added by a
// test exist.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InstallRecoverTables(); }

  // Runs the preview of `number` and answers its packet.
  PreviewPacket Preview(uint32_t slot, uint32_t number) {
    PreviewWorker::Options options;
    options.start_thread = false;
    options.reader = disk_.Reader(results_);
    // The text case expects bytes 0xD6 0xD0 to come out as U+4E2D under this code page.
    options.code_page = [] { return 936u; };
    PreviewWorker worker(results_, std::make_shared<FakeDecoder>(), options);
    PreviewPacket got;
    worker.SetPacketHandler([&](NodeRef, PreviewPacket packet) { got = std::move(packet); });
    EXPECT_TRUE(worker.RequestPreview(NodeRef::Slot(slot, number)));
    // Without a thread, RunNext runs the job on this thread. The handler has already stored the
    // packet when `got` is returned.
    EXPECT_TRUE(worker.RunNext());
    return got;
  }

  // 0x10000 sectors of 512 bytes.
  PreviewDisk disk_{0x10000};  // 32 MiB
  ResultSet results_;
};

TEST_F(JobTest, PacketsFromTheFoundFilesData) {
  const std::vector<uint8_t> text = {'h', 'i', 0xD6, 0xD0, '\n'};
  // Stored from sector 100, the data ends at 100 * 512 + size = 0x1E00000, just inside the 32 MiB
  // disk.
  std::vector<uint8_t> big(0x1E00000 - 100 * 512, 0);  // 30 MiB less the first sectors
  // Every 4096th byte carries its block index, so a dump taken from the wrong offset would not
  // compare equal.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<uint8_t>(i >> 12);
  disk_.Store(10, text);
  disk_.Store(20, {'P', 'I', 'C', 1, 2});
  disk_.Store(100, big);
  // Extents are (first sector, sector count). Number 9 claims 2048 bytes but {30, 2} covers only
  // 1024. Number 6 is treated as text although its type code is the same as number 11.
  const uint32_t slot = disk_.AddSlot(
      results_, {PreviewDisk::File(6, u"readme.log", text.size(), 234, {{10, 1}}),
                 PreviewDisk::File(7, u"empty.txt", 0, 165, {}),
                 PreviewDisk::File(8, u"p.jpg", 5, 46, {{20, 1}}),
                 PreviewDisk::File(9, u"short.txt", 2048, 165, {{30, 2}}),
                 PreviewDisk::File(10, u"big.jpg", big.size(), 46, {{100, big.size() / 512}}),
                 PreviewDisk::File(11, u"data.bin", 5, 234, {{20, 1}})});

  const PreviewPacket log = Preview(slot, 6);
  EXPECT_EQ(log.view_kind, kViewText);
  // The packet text is UTF-16, decoded with code page 936.
  EXPECT_EQ(log.text, u"hi\u4E2D\n");

  EXPECT_EQ(Preview(slot, 7).text, GetText(u"EmptyFile"));
  const PreviewPacket picture = Preview(slot, 8);
  // A picture packet carries the file's type code as its view kind, and its raw bytes as data.
  EXPECT_EQ(picture.view_kind, 46);
  EXPECT_EQ(picture.data, (std::vector<uint8_t>{'P', 'I', 'C', 1, 2}));
  // The extents hold fewer bytes than the size.
  EXPECT_EQ(Preview(slot, 9).text, GetText(u"ReadDataFailed"));

  // A 30 MiB picture is dumped from its first megabyte.
  const PreviewPacket dump = Preview(slot, 10);
  EXPECT_EQ(dump.view_kind, kViewHexDump);
  // 0x100000 bytes, so the dump stops at 1 MiB.
  ASSERT_EQ(dump.data.size(), 0x100000u);
  EXPECT_TRUE(std::equal(dump.data.begin(), dump.data.end(), big.begin()));
  // Unknown data without a text name: a dump.
  EXPECT_EQ(Preview(slot, 11).view_kind, kViewHexDump);
}

// start_thread is left at its default. The reports arrive from the worker's own thread, hence the
// mutex and condition variable.
TEST_F(JobTest, ThumbnailsAreMadeOnceAndReportedByTheThread) {
  disk_.Store(20, {'P', 'I', 'C', 1, 2});
  disk_.Store(30, {'N', 'O', 'P', 'E'});
  const uint32_t slot = disk_.AddSlot(results_, {PreviewDisk::File(6, u"a.jpg", 5, 46, {{20, 1}}),
                                                 PreviewDisk::File(7, u"b.jpg", 4, 46, {{30, 1}}),
                                                 PreviewDisk::File(8, u"c.doc", 4, 36, {{30, 1}})});
  PreviewWorker::Options options;
  options.reader = disk_.Reader(results_);
  PreviewWorker worker(results_, std::make_shared<FakeDecoder>(), options);
  std::mutex lock;
  std::condition_variable done;
  std::vector<uint32_t> ready;
  worker.SetThumbnailHandler([&](NodeRef ref) {
    std::lock_guard<std::mutex> guard(lock);
    ready.push_back(ref.number);
    done.notify_all();
  });
  auto a = results_.GetNode(NodeRef::Slot(slot, 6));
  auto b = results_.GetNode(NodeRef::Slot(slot, 7));
  auto c = results_.GetNode(NodeRef::Slot(slot, 8));
  // a is requested last, so it runs first under the newest-first rule.
  EXPECT_TRUE(worker.RequestThumbnail(b, NodeRef::Slot(slot, 7)));
  EXPECT_TRUE(worker.RequestThumbnail(c, NodeRef::Slot(slot, 8)));
  EXPECT_TRUE(worker.RequestThumbnail(a, NodeRef::Slot(slot, 6)));
  {
    std::unique_lock<std::mutex> guard(lock);
    // Waits up to 20 seconds for the first report.
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20), [&] { return !ready.empty(); }));
  }
  // The failures settle right after; the worker ends with nothing left.
  for (int i = 0; i < 200 && (b->GetThumbState() == ThumbState::Queued ||
                              c->GetThumbState() == ThumbState::Queued);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A made thumbnail is reused; a failed one is not tried again.
  EXPECT_TRUE(worker.RequestThumbnail(a, NodeRef::Slot(slot, 6)));
  // b failed, so it is not queued again.
  EXPECT_FALSE(worker.RequestThumbnail(b, NodeRef::Slot(slot, 7)));
  // Shutdown stops the thread before `ready` is read without the lock.
  worker.Shutdown();
  // Only the thumbnail that was made is reported; the failures call no handler.
  EXPECT_EQ(ready, std::vector<uint32_t>{6});
  EXPECT_EQ(a->GetThumbState(), ThumbState::Made);
  ASSERT_TRUE(a->thumbnail.Get());
  EXPECT_EQ(a->thumbnail.Get()->pixels, (std::vector<uint32_t>{0xFFFF0000u, 0xFF00FF00u}));
  EXPECT_EQ(b->GetThumbState(), ThumbState::Failed);
  EXPECT_EQ(c->GetThumbState(), ThumbState::Failed);  // no document signature
}

}  // namespace
}  // namespace salvor::preview
