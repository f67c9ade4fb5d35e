/*
 * Checks the node image codec and the FileNode helpers. Each image field is written little-endian
 * at a fixed offset in a kNodeImageSize-byte buffer and decodes back unchanged. Turning a node
 * into an image keeps its values and counts but zeroes the buffer references, and turning it back
 * leaves those buffers empty. The flag tests pin that kind, check, thumbnail and filter bits share
 * one word without disturbing each other, even under concurrent updates. The rest covers copying
 * and moving thumbnails and the growth and removal of child lists.
 */
#include "results/file_node.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace salvor {
namespace {

// Where each field lands in the 67-byte image and how wide it is.
struct FieldCase {
  const char* field;
  size_t offset;
  size_t width;
  // Writes a 64-bit test value into just this field, truncated to the field's width.
  void (*set)(FileNodeImage&, uint64_t);
};

const FieldCase kFields[] = {
    {"number", 0, 4, [](FileNodeImage& i, uint64_t v) { i.number = uint32_t(v); }},
    {"parent", 4, 4, [](FileNodeImage& i, uint64_t v) { i.parent = uint32_t(v); }},
    {"childCapacity", 8, 4, [](FileNodeImage& i, uint64_t v) { i.child_capacity = uint32_t(v); }},
    {"childCount", 12, 4, [](FileNodeImage& i, uint64_t v) { i.child_count = uint32_t(v); }},
    {"children", 16, 4, [](FileNodeImage& i, uint64_t v) { i.children = uint32_t(v); }},
    {"fileCount", 20, 4, [](FileNodeImage& i, uint64_t v) { i.file_count = uint32_t(v); }},
    {"extraLen", 24, 4, [](FileNodeImage& i, uint64_t v) { i.extra_len = uint32_t(v); }},
    {"startLba", 28, 8, [](FileNodeImage& i, uint64_t v) { i.start_lba = v; }},
    {"size", 36, 8, [](FileNodeImage& i, uint64_t v) { i.size = v; }},
    {"created", 44, 4, [](FileNodeImage& i, uint64_t v) { i.created = uint32_t(v); }},
    {"modified", 48, 4, [](FileNodeImage& i, uint64_t v) { i.modified = uint32_t(v); }},
    {"name", 52, 4, [](FileNodeImage& i, uint64_t v) { i.name = uint32_t(v); }},
    {"runs", 56, 4, [](FileNodeImage& i, uint64_t v) { i.runs = uint32_t(v); }},
    {"thumbnail", 60, 4, [](FileNodeImage& i, uint64_t v) { i.thumbnail = uint32_t(v); }},
    {"typeCode", 64, 1, [](FileNodeImage& i, uint64_t v) { i.type_code = uint8_t(v); }},
    {"flags", 65, 2, [](FileNodeImage& i, uint64_t v) { i.flags = uint16_t(v); }},
};

TEST(NodeImage, EachFieldIsLittleEndianAtItsOffsetAndNowhereElse) {
  for (const FieldCase& c : kFields) {
    SCOPED_TRACE(c.field);
    FileNodeImage image;
    // The value's bytes from low to high are 1 to 8, so a little-endian write of a w-byte field
    // yields 1, 2, ... w at its offset.
    c.set(image, 0x0807060504030201ull);
    std::array<uint8_t, kNodeImageSize> bytes;
    // The buffer is filled with 0xEE, and zeros are expected outside the field, so the encoder
    // must write every byte of the buffer, not only the field that was set.
    bytes.fill(0xEE);
    EncodeNodeImage(image, bytes);
    for (size_t i = 0; i < kNodeImageSize; ++i) {
      const bool inside = i >= c.offset && i < c.offset + c.width;
      EXPECT_EQ(bytes[i], inside ? uint8_t(i - c.offset + 1) : 0) << "byte " << i;
    }
    const auto decoded = DecodeNodeImage(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, image);
  }
}

TEST(NodeImage, DecodeNeedsAllBytesAndReadsNoMore) {
  std::array<uint8_t, 100> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  // A span one byte short and an empty span must both fail to decode.
  EXPECT_FALSE(DecodeNodeImage(std::span(bytes).first(kNodeImageSize - 1)));
  EXPECT_FALSE(DecodeNodeImage({}));
  // Decoding the 100-byte buffer and its first kNodeImageSize bytes gives the same image, so bytes
  // past the image are ignored. Re-encoding then reproduces the first kNodeImageSize input bytes
  // exactly.
  const auto full = DecodeNodeImage(bytes);
  const auto exact = DecodeNodeImage(std::span(bytes).first(kNodeImageSize));
  ASSERT_TRUE(full && exact);
  EXPECT_EQ(*full, *exact);
  std::array<uint8_t, kNodeImageSize> again{};
  EncodeNodeImage(*full, again);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
}

TEST(NodeImage, NodeRoundTripKeepsDataAndDropsReferences) {
  FileNode node;
  node.number = 77;
  node.parent = 5;
  // Two appends on an empty child list grow its capacity to 8, which the image then reports as
  // child_capacity.
  node.AppendChild(80);
  node.AppendChild(81);
  node.file_count = 2;
  // A start sector above 32 bits checks that the 8-byte field keeps its high half.
  node.start_lba = 0x1'0000'0001ull;
  node.size = 123456789012ull;
  node.created = 0x12345678;
  node.modified = 0x9ABCDEF0;
  node.name = u"report.docx";
  node.runs.assign(32, 0xAB);
  node.type_code = 37;
  node.flags = NodeFlag::Resident | NodeFlag::Hidden;
  node.runs_format = RunsFormat::Extents;
  node.SetKind(NodeKind::Dir);

  const FileNodeImage image = ImageOfNode(node);
  // References into process memory are written as zero, while the counts are kept.
  EXPECT_EQ(image.children, 0u);
  EXPECT_EQ(image.name, 0u);
  EXPECT_EQ(image.runs, 0u);
  EXPECT_EQ(image.thumbnail, 0u);
  EXPECT_EQ(image.child_count, 2u);
  EXPECT_EQ(image.child_capacity, 8u);

  std::array<uint8_t, kNodeImageSize> bytes{};
  EncodeNodeImage(image, bytes);
  const FileNode back = NodeFromImage(*DecodeNodeImage(bytes));
  EXPECT_EQ(back.number, 77u);
  EXPECT_EQ(back.parent, 5u);
  EXPECT_EQ(back.file_count, 2u);
  EXPECT_EQ(back.start_lba, node.start_lba);
  EXPECT_EQ(back.size, node.size);
  EXPECT_EQ(back.created, node.created);
  EXPECT_EQ(back.modified, node.modified);
  EXPECT_EQ(back.type_code, 37);
  EXPECT_EQ(back.flags.bits(), node.flags.bits());
  EXPECT_EQ(back.runs_format, RunsFormat::Extents);
  // The stored counts name buffers that do not exist in this process.
  EXPECT_EQ(back.childCount(), 0u);
  EXPECT_EQ(back.child_capacity, 0u);
  EXPECT_FALSE(back.name);
  EXPECT_TRUE(back.runs.empty());
}

TEST(NodeFlags, FieldsAreIndependent) {
  FileNode node;
  node.flags = NodeFlag::Resident | NodeFlag::Hidden;
  // Every combination of kind, check state and thumbnail state is set on a node that already has
  // Resident and Hidden. Each getter must return exactly what was set, and the two preset flags
  // must survive.
  for (NodeKind kind : {NodeKind::DeletedFile, NodeKind::File, NodeKind::DeletedDir, NodeKind::Dir})
    for (CheckState check : {CheckState::Unchecked, CheckState::Checked, CheckState::Partial})
      for (ThumbState thumb :
           {ThumbState::NotTried, ThumbState::Failed, ThumbState::Queued, ThumbState::Made}) {
        node.SetKind(kind);
        node.SetCheckState(check);
        node.SetThumbState(thumb);
        node.SetFilterMatch(check == CheckState::Checked);
        EXPECT_EQ(node.Kind(), kind);
        EXPECT_EQ(node.GetCheckState(), check);
        EXPECT_EQ(node.GetThumbState(), thumb);
        EXPECT_EQ(node.GetFilterMatch(), check == CheckState::Checked);
        EXPECT_EQ(node.IsDir(), kind == NodeKind::Dir || kind == NodeKind::DeletedDir);
        EXPECT_EQ(node.IsDeleted(), kind == NodeKind::DeletedFile || kind == NodeKind::DeletedDir);
        EXPECT_TRUE(node.flags.Has(NodeFlag::Resident));
        EXPECT_TRUE(node.IsHidden());
      }
  node.SetThumbState(ThumbState::Made);
  // Pins the raw encoding: Made is the value 0x0180 within the thumbnail mask, and Partial is the
  // value 0x0004 within the check mask.
  EXPECT_EQ(node.flags.bits() & NodeFlag::ThumbState, 0x0180);
  node.SetCheckState(CheckState::Partial);
  EXPECT_EQ(node.flags.bits() & NodeFlag::CheckState, 0x0004);
}

// The user interface checks items while the preview worker marks thumbnails on the same
// nodes: neither may lose the other's change.
TEST(NodeFlags, CheckAndThumbnailUpdatesFromTwoThreadsAreNotLost) {
  constexpr int kNodes = 64;
  constexpr int kRounds = 2000;
  std::vector<FileNode> nodes(kNodes);
  for (auto& node : nodes) {
    node.SetKind(NodeKind::File);
    node.flags.Set(NodeFlag::Hidden);
  }
  // Alternates between Partial and Checked. kRounds is even, so the last round (odd r) leaves
  // every node Checked.
  std::thread checker([&] {
    for (int r = 0; r < kRounds; ++r)
      for (auto& node : nodes)
        node.SetCheckState(r % 2 ? CheckState::Checked : CheckState::Partial);
  });
  std::thread thumbs([&] {
    for (int r = 0; r < kRounds; ++r)
      for (auto& node : nodes) {
        node.SetThumbState(ThumbState::Queued);
        // Only this thread touches thumbnail bits, so the exchange must succeed. A failure means
        // the other thread's write overwrote the Queued state.
        EXPECT_TRUE(node.ExchangeThumbState(ThumbState::Queued, ThumbState::Made));
      }
  });
  checker.join();
  thumbs.join();
  // Kind and Hidden were set before the threads started and must survive the interleaved updates.
  for (const auto& node : nodes) {
    EXPECT_EQ(node.GetCheckState(), CheckState::Checked);
    EXPECT_EQ(node.GetThumbState(), ThumbState::Made);
    EXPECT_EQ(node.Kind(), NodeKind::File);
    EXPECT_TRUE(node.IsHidden());
  }
}

TEST(NodeFlags, ThumbStateExchangeRefusesAStaleExpectation) {
  FileNode node;
  node.SetThumbState(ThumbState::Queued);
  // The exchange happens only when the current state equals the expected one. A stale NotTried is
  // refused, and the state stays Queued.
  EXPECT_FALSE(node.ExchangeThumbState(ThumbState::NotTried, ThumbState::Queued));
  EXPECT_TRUE(node.ExchangeThumbState(ThumbState::Queued, ThumbState::Failed));
  EXPECT_EQ(node.GetThumbState(), ThumbState::Failed);
}

TEST(FileNode, CopyDropsTheThumbnailAndMoveKeepsIt) {
  auto holder = std::make_shared<int>(7);
  // The thumbnail type belongs to the preview worker; any owner will do here.
  std::shared_ptr<const NodeThumbnail> picture(
      holder, reinterpret_cast<const NodeThumbnail*>(holder.get()));
  FileNode node;
  node.name = u"a.jpg";
  node.thumbnail.Set(picture);
  // A copy gets the name but no thumbnail, while a move carries the thumbnail across.
  FileNode copy = node;
  EXPECT_FALSE(copy.thumbnail);
  EXPECT_EQ(copy.name, node.name);
  FileNode moved = std::move(node);
  EXPECT_EQ(moved.thumbnail.Get(), picture);
  moved.thumbnail.Reset();
  // The copy never took a reference and the moved-to node released its own, so only the two local
  // pointers remain.
  EXPECT_EQ(holder.use_count(), 2);  // `holder` and `picture`
}

TEST(FileNode, ChildListGrowth) {
  struct Case {
    uint32_t start_capacity;
    std::vector<uint32_t> capacities;  // after each append beyond the start
  };
  // Starting from two children and capacity 2, the capacity goes 4, 4, 6, 6, 9, 9, 9. From an
  // empty list the first append reserves 8, and the ninth child raises it to 12.
  const Case cases[] = {
      {2, {4, 4, 6, 6, 9, 9, 9}},  // two children already present
      {0, {8, 8, 8, 8, 8, 8, 8, 8, 12}},
  };
  for (const Case& c : cases) {
    FileNode dir;
    for (uint32_t i = 0; i < c.start_capacity; ++i) dir.children.push_back(100 + i);
    dir.child_capacity = c.start_capacity;
    for (size_t i = 0; i < c.capacities.size(); ++i) {
      dir.AppendChild(uint32_t(200 + i));
      EXPECT_EQ(dir.child_capacity, c.capacities[i]) << "append " << i;
      EXPECT_GE(dir.child_capacity, dir.childCount());
    }
  }
  FileNode dir;
  for (uint32_t c : {1, 2, 3, 2}) dir.AppendChild(c);
  // RemoveChild removes only the first matching entry, so the later 2 stays. An absent number
  // returns false.
  EXPECT_TRUE(dir.RemoveChild(2));
  EXPECT_EQ(dir.children, (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_FALSE(dir.RemoveChild(9));
}

}  // namespace
}  // namespace salvor
