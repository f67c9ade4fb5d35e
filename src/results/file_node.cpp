/*
 * Keeps the node's concurrent flag updates and child-list growth, and converts between an
 * in-memory FileNode and the fixed 67-byte little-endian image that scan-save files hold. Saving
 * runs ImageOfNode then EncodeNodeImage; loading runs DecodeNodeImage then NodeFromImage, after
 * which the caller attaches name, children and runs. ImageOfNode folds several named fields into
 * shared image fields and moves the runs format into three flag bits. NodeFromImage undoes this,
 * choosing each shared field's meaning from the restored flags.
 */
#include "results/file_node.h"

#include <algorithm>
#include <cstdint>

#include "results/node_table.h"

namespace salvor {

// On failure compare_exchange_weak reloads old_bits, so the word is rebuilt from current bits and
// concurrent changes outside mask survive. With mask 0x0180, value 0x0100 and bits 0x0029 the
// result is 0x0129.
void NodeFlags::Replace(uint16_t mask, uint16_t value) noexcept {
  uint16_t old_bits = bits_.load();
  uint16_t new_bits;
  do {
    new_bits = static_cast<uint16_t>((old_bits & ~mask) | (value & mask));
  } while (!bits_.compare_exchange_weak(old_bits, new_bits));
}

bool NodeFlags::ReplaceIf(uint16_t mask, uint16_t expected, uint16_t desired) noexcept {
  uint16_t old_bits = bits_.load();
  uint16_t new_bits;
  do {
    // Gives up as soon as the field no longer holds expected, even on a retry after another
    // thread's change.
    if ((old_bits & mask) != (expected & mask)) return false;
    new_bits = static_cast<uint16_t>((old_bits & ~mask) | (desired & mask));
  } while (!bits_.compare_exchange_weak(old_bits, new_bits));
  return true;
}

void FileNode::AppendChild(uint32_t child) {
  // A capacity below the count can only come from a producer that filled `children`
  // directly; take the count as the capacity then.
  if (child_capacity < children.size()) child_capacity = static_cast<uint32_t>(children.size());
  if (child_capacity == 0) {
    child_capacity = 8;
  } else if (children.size() == child_capacity) {
    // From 8 the capacity runs 12, 18, 27; the +2 step applies only to capacities 1–4, such as a
    // filled list of 3 becoming 5.
    child_capacity += child_capacity < 5 ? 2 : child_capacity / 2;
  }
  // Reserving the tracked capacity keeps push_back from reallocating on its own, so the allocation
  // follows this growth rule.
  children.reserve(child_capacity);
  children.push_back(child);
}

bool FileNode::RemoveChild(uint32_t child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it == children.end()) return false;
  children.erase(it);
  return true;
}

void FileNode::ClearChildren() {
  children.clear();
  // Releases the buffer, and capacity 0 makes the next append start again at 8.
  children.shrink_to_fit();
  child_capacity = 0;
}

namespace {

class ImageWriter {
 public:
  explicit ImageWriter(std::span<uint8_t, kNodeImageSize> out) : out_(out) {}
  template <typename T>
  void Put(T value) {
    // Writes the low byte first, advancing pos_ one byte at a time through the fixed span.
    for (size_t i = 0; i < sizeof(T); ++i)
      out_[pos_++] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  size_t pos() const { return pos_; }

 private:
  std::span<uint8_t, kNodeImageSize> out_;
  size_t pos_ = 0;
};

// Reads little-endian fields from a buffer already checked to hold the whole image.
class ImageReader {
 public:
  explicit ImageReader(std::span<const uint8_t, kNodeImageSize> in) : in_(in) {}
  template <typename T>
  T Get() {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(in_[pos_++]) << (8 * i);
    return static_cast<T>(value);
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t, kNodeImageSize> in_;
  size_t pos_ = 0;
};

}  // namespace

void EncodeNodeImage(const FileNodeImage& image, std::span<uint8_t, kNodeImageSize> out) {
  ImageWriter w(out);
  // Order and widths must match DecodeNodeImage: seven u32 (28 bytes), two u64 (16), five u32
  // (20), one u8 and one u16 make 67.
  w.Put(image.number);
  w.Put(image.parent);
  w.Put(image.child_capacity);
  w.Put(image.child_count);
  w.Put(image.children);
  w.Put(image.file_count);
  w.Put(image.extra_len);
  w.Put(image.start_lba);
  w.Put(image.size);
  w.Put(image.created);
  w.Put(image.modified);
  w.Put(image.name);
  w.Put(image.runs);
  w.Put(image.thumbnail);
  w.Put(image.type_code);
  w.Put(image.flags);
}

std::optional<FileNodeImage> DecodeNodeImage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kNodeImageSize) return std::nullopt;
  // Any bytes after the 67th are ignored, so a longer buffer decodes its leading image.
  ImageReader r(bytes.first<kNodeImageSize>());
  FileNodeImage image;
  image.number = r.Get<uint32_t>();
  image.parent = r.Get<uint32_t>();
  image.child_capacity = r.Get<uint32_t>();
  image.child_count = r.Get<uint32_t>();
  image.children = r.Get<uint32_t>();
  image.file_count = r.Get<uint32_t>();
  image.extra_len = r.Get<uint32_t>();
  image.start_lba = r.Get<uint64_t>();
  image.size = r.Get<uint64_t>();
  image.created = r.Get<uint32_t>();
  image.modified = r.Get<uint32_t>();
  image.name = r.Get<uint32_t>();
  image.runs = r.Get<uint32_t>();
  image.thumbnail = r.Get<uint32_t>();
  image.type_code = r.Get<uint8_t>();
  image.flags = r.Get<uint16_t>();
  return image;
}

namespace {

// The stored image predates the named fields: it keeps the runs format in three flag bits
// and lets one field carry different meanings by kind of node. A node holds at most one
// meaning of each shared field, so both directions are exact for every node this program
// makes.
constexpr uint16_t kImageExtents = 0x0040;
constexpr uint16_t kImageAttrList = 0x0400;
constexpr uint16_t kImageAttrListPairs = 0x1000;
constexpr uint16_t kImageRunsBits = kImageExtents | kImageAttrList | kImageAttrListPairs;

uint16_t ImageRunsBits(RunsFormat format) {
  switch (format) {
    case RunsFormat::Extents:
      return kImageExtents;
    case RunsFormat::AttrList:
      return kImageAttrList;
    case RunsFormat::AttrListPairs:
      return kImageAttrList | kImageAttrListPairs;
    case RunsFormat::MappingPairs:
      break;
  }
  return 0;
}

RunsFormat RunsFormatOfImage(uint16_t flags) {
  // The extents bit is tested first, so it decides the format whatever the other two bits hold.
  if ((flags & kImageExtents) != 0) return RunsFormat::Extents;
  if ((flags & kImageAttrList) == 0) return RunsFormat::MappingPairs;
  return (flags & kImageAttrListPairs) != 0 ? RunsFormat::AttrListPairs : RunsFormat::AttrList;
}

// Placeholders for a missing parent are the deleted directories made right under the
// lost-files folder; other folders made there start nowhere.
bool HasPlaceholderShape(const FileNode& node) {
  return node.Kind() == NodeKind::DeletedDir && node.parent == NodeTable::kLost;
}

}  // namespace

FileNodeImage ImageOfNode(const FileNode& node) {
  FileNodeImage image;
  image.number = node.number;
  image.parent = node.parent;
  image.child_capacity = std::max(node.child_capacity, node.childCount());
  image.child_count = node.childCount();
  image.file_count = node.lead_bytes != 0 ? node.lead_bytes : node.file_count;
  image.extra_len =
      node.runs.empty() ? node.first_cluster : static_cast<uint32_t>(node.runs.size());
  // The first meaning that applies wins: missing parent, attribute-list length, sized segment,
  // real start; NodeFromImage unpacks in the same priority.
  if (node.missing_parent != 0)
    image.start_lba = node.missing_parent;
  else if (node.runs_format == RunsFormat::AttrList)
    image.start_lba = node.attr_list_bytes;
  else if (node.sized_segment)
    image.start_lba = 1;
  else
    image.start_lba = node.start_lba;
  image.size = node.size;
  image.created = node.created;
  image.modified = node.modified;
  image.type_code = node.type_code;
  image.flags = static_cast<uint16_t>((node.flags.bits() & ~kImageRunsBits) |
                                      ImageRunsBits(node.runs_format));
  return image;
}

FileNode NodeFromImage(const FileNodeImage& image) {
  FileNode node;
  node.number = image.number;
  node.parent = image.parent;
  // Flags must be restored before the branches below, because IsFile, HasPlaceholderShape and
  // IsHidden read the kind and hidden bits from them.
  node.flags = static_cast<uint16_t>(image.flags & ~kImageRunsBits);
  node.runs_format = RunsFormatOfImage(image.flags);
  if (node.runs_format == RunsFormat::Extents && node.IsFile())
    node.lead_bytes = image.file_count;
  else
    node.file_count = image.file_count;
  node.first_cluster = image.extra_len;
  const uint64_t start = image.start_lba;
  // Each branch checks that the value fits its field: an AttrList node's 200 list bytes round-trip
  // as 200, while a value above 65535 falls through to the next case.
  if (node.runs_format == RunsFormat::AttrList && start <= UINT16_MAX)
    node.attr_list_bytes = static_cast<uint16_t>(start);
  else if (HasPlaceholderShape(node) && start <= UINT32_MAX)
    node.missing_parent = static_cast<uint32_t>(start);
  else if (node.IsHidden() && start == 1)
    node.sized_segment = true;
  else
    node.start_lba = start;
  node.size = image.size;
  node.created = image.created;
  node.modified = image.modified;
  node.type_code = image.type_code;
  return node;
}

}  // namespace salvor
