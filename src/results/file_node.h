// One found file or directory: its in-memory form with owned buffers, and the 67-byte
// packed image that scan-save files hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace salvor {

enum class NodeKind : uint8_t { DeletedFile = 0, File = 1, DeletedDir = 2, Dir = 3 };
enum class CheckState : uint8_t { Unchecked = 0, Checked = 1, Partial = 2 };
// 1: no thumbnail possible or making it failed; 3: made (it may since have been dropped).
enum class ThumbState : uint8_t { NotTried = 0, Failed = 1, Queued = 2, Made = 3 };

// Bits of the flags word.
struct NodeFlag {
  static constexpr uint16_t Resident = 0x0001;
  static constexpr uint16_t CheckState = 0x0006;
  static constexpr uint16_t NodeKind = 0x0018;
  static constexpr uint16_t KindLive = 0x0008;
  static constexpr uint16_t KindDir = 0x0010;
  static constexpr uint16_t FilterMatch = 0x0020;
  static constexpr uint16_t ThumbState = 0x0180;
  static constexpr uint16_t ClusterChain = 0x0200;  // exFAT: data follows the cluster chain
  static constexpr uint16_t Hidden = 0x0800;
  // 0x0040, 0x0400 and 0x1000 hold the runs format in the stored image; never set them here.
};

// The flags word. The user-interface thread changes the check state and the filter bit
// while the preview worker changes the thumbnail state of the same node, so every change
// is an atomic read-modify-write of the whole word; copying a node copies a snapshot.
class NodeFlags {
 public:
  NodeFlags(uint16_t bits = 0) noexcept : bits_(bits) {}
  NodeFlags(const NodeFlags& other) noexcept : bits_(other.bits()) {}
  NodeFlags& operator=(const NodeFlags& other) noexcept {
    bits_.store(other.bits());
    return *this;
  }
  NodeFlags& operator=(uint16_t bits) noexcept {
    bits_.store(bits);
    return *this;
  }

  uint16_t bits() const noexcept { return bits_.load(); }
  operator uint16_t() const noexcept { return bits(); }
  bool Has(uint16_t mask) const noexcept { return (bits() & mask) != 0; }

  void Set(uint16_t mask) noexcept { bits_.fetch_or(mask); }
  void Clear(uint16_t mask) noexcept { bits_.fetch_and(static_cast<uint16_t>(~mask)); }
  // Replaces the bits under `mask` by `value` (already shifted into place).
  void Replace(uint16_t mask, uint16_t value) noexcept;
  // Replaces the field under `mask` only while it still holds `expected`; false otherwise.
  bool ReplaceIf(uint16_t mask, uint16_t expected, uint16_t desired) noexcept;

 private:
  std::atomic<uint16_t> bits_;
};

// What a node's `runs` bytes hold. NTFS nodes keep their attribute list there until it is
// resolved into extents.
enum class RunsFormat : uint8_t {
  // NTFS mapping pairs of the unnamed $DATA (an extension record: of the segment it holds).
  MappingPairs = 0,
  // 16-byte extents: little-endian u64 first LBA and u64 sector count.
  Extents = 1,
  // NTFS, unresolved: a resident attribute list of `attr_list_bytes` bytes, followed by the
  // mapping pairs of the record's own $DATA segment when it starts the file.
  AttrList = 2,
  // NTFS, unresolved: the mapping pairs of a non-resident attribute list.
  AttrListPairs = 3,
};

// The picture or text kept for the picture list; defined by the preview worker.
struct NodeThumbnail;

// Reference to a node's thumbnail. Copying a node never copies its thumbnail; the preview
// worker sets it while the user interface reads it, hence the atomic pointer.
class ThumbnailRef {
 public:
  ThumbnailRef() noexcept = default;
  ThumbnailRef(const ThumbnailRef&) noexcept {}
  ThumbnailRef& operator=(const ThumbnailRef&) noexcept {
    ptr_.store(nullptr);
    return *this;
  }
  ThumbnailRef(ThumbnailRef&& other) noexcept : ptr_(other.ptr_.exchange(nullptr)) {}
  ThumbnailRef& operator=(ThumbnailRef&& other) noexcept {
    if (this != &other) ptr_.store(other.ptr_.exchange(nullptr));
    return *this;
  }

  std::shared_ptr<const NodeThumbnail> Get() const { return ptr_.load(); }
  void Set(std::shared_ptr<const NodeThumbnail> thumbnail) { ptr_.store(std::move(thumbnail)); }
  void Reset() { ptr_.store(nullptr); }
  explicit operator bool() const { return ptr_.load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const NodeThumbnail>> ptr_;
};

// A found file or directory. A default-constructed node is the zeroed node every producer
// starts from; a node without a name is not a live node.
struct FileNode {
  // The node's number in its table; 0 on insertion asks for the next free one. NTFS nodes
  // ask for their MFT record number, and index-entry nodes waiting outside any table carry
  // the record number they would take.
  uint32_t number = 0;
  uint32_t parent = 0;  // the root is its own parent
  uint32_t child_capacity = 0;
  // Placeholder directories made for a missing parent: that parent's number; 0 elsewhere.
  uint32_t missing_parent = 0;
  std::vector<uint32_t> children;
  uint32_t file_count = 0;     // directories: files below
  uint32_t first_cluster = 0;  // FAT and exFAT: the first cluster of the data
  uint64_t start_lba = 0;      // where the data (NTFS resident data: its record) starts
  uint64_t size = 0;           // directories: bytes of the files below
  uint32_t created = 0;        // packed local time
  uint32_t modified = 0;
  std::optional<std::u16string> name;
  std::vector<uint8_t> runs;  // in the format `runs_format` names
  ThumbnailRef thumbnail;
  uint8_t type_code = 0;
  RunsFormat runs_format = RunsFormat::MappingPairs;
  NodeFlags flags;
  uint16_t attr_list_bytes = 0;  // RunsFormat::AttrList: the list's length at the front of runs
  // NTFS extension records: the $DATA segment held starts the file and so carries its size.
  bool sized_segment = false;
  // Extents of carved video: bytes of the first sector before the file's first byte.
  uint32_t lead_bytes = 0;

  uint32_t childCount() const { return static_cast<uint32_t>(children.size()); }

  NodeKind Kind() const { return static_cast<NodeKind>((flags.bits() & NodeFlag::NodeKind) >> 3); }
  void SetKind(NodeKind kind) {
    flags.Replace(NodeFlag::NodeKind, static_cast<uint16_t>(static_cast<uint16_t>(kind) << 3));
  }
  bool IsDir() const { return flags.Has(NodeFlag::KindDir); }
  bool IsFile() const { return !IsDir(); }
  bool IsDeleted() const { return !flags.Has(NodeFlag::KindLive); }
  bool IsHidden() const { return flags.Has(NodeFlag::Hidden); }
  // An NTFS attribute list still waits in `runs` to be resolved into extents.
  bool HoldsAttrList() const {
    return runs_format == RunsFormat::AttrList || runs_format == RunsFormat::AttrListPairs;
  }

  CheckState GetCheckState() const {
    return static_cast<CheckState>((flags.bits() & NodeFlag::CheckState) >> 1);
  }
  void SetCheckState(CheckState state) {
    flags.Replace(NodeFlag::CheckState, static_cast<uint16_t>((static_cast<uint16_t>(state) << 1) &
                                                              NodeFlag::CheckState));
  }
  ThumbState GetThumbState() const {
    return static_cast<ThumbState>((flags.bits() & NodeFlag::ThumbState) >> 7);
  }
  void SetThumbState(ThumbState state) {
    flags.Replace(NodeFlag::ThumbState, static_cast<uint16_t>(static_cast<uint16_t>(state) << 7));
  }
  // Moves the thumbnail state from `expected` to `desired`; false when another thread
  // changed it first.
  bool ExchangeThumbState(ThumbState expected, ThumbState desired) {
    return flags.ReplaceIf(NodeFlag::ThumbState,
                           static_cast<uint16_t>(static_cast<uint16_t>(expected) << 7),
                           static_cast<uint16_t>(static_cast<uint16_t>(desired) << 7));
  }
  bool GetFilterMatch() const { return flags.Has(NodeFlag::FilterMatch); }
  void SetFilterMatch(bool match) {
    if (match)
      flags.Set(NodeFlag::FilterMatch);
    else
      flags.Clear(NodeFlag::FilterMatch);
  }

  // Child lists start with room for 8 and then grow by 2 while below 5, else by half.
  void AppendChild(uint32_t child);
  // Removes the first occurrence; false when absent.
  bool RemoveChild(uint32_t child);
  void ClearChildren();
};

// The stored image: every field as the 67 packed bytes hold it. The four reference fields
// carry no meaning outside the process that wrote them.
inline constexpr size_t kNodeImageSize = 67;

struct FileNodeImage {
  uint32_t number = 0;
  uint32_t parent = 0;
  uint32_t child_capacity = 0;
  uint32_t child_count = 0;
  uint32_t children = 0;
  uint32_t file_count = 0;
  uint32_t extra_len = 0;
  uint64_t start_lba = 0;
  uint64_t size = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  uint32_t name = 0;
  uint32_t runs = 0;
  uint32_t thumbnail = 0;
  uint8_t type_code = 0;
  uint16_t flags = 0;

  bool operator==(const FileNodeImage&) const = default;
};

void EncodeNodeImage(const FileNodeImage& image, std::span<uint8_t, kNodeImageSize> out);
// nullopt when fewer than 67 bytes are given; only the first 67 are read.
std::optional<FileNodeImage> DecodeNodeImage(std::span<const uint8_t> bytes);

// The image of a node as it is stored: reference fields 0, counts as the node holds them.
// Some stored fields serve several named fields, one per kind of node: extra_len holds the
// byte length of the runs, or the first cluster when there are none; start_lba the missing
// parent of a placeholder, the attribute-list length of RunsFormat::AttrList, 1 for a sized
// extension segment, else the start; file_count the lead bytes when set; flags the runs
// format.
FileNodeImage ImageOfNode(const FileNode& node);
// A node from a stored image: no name (the caller supplies it), no children, no runs and
// no thumbnail, so the child counts start at 0 whatever the image says. The shared fields go
// back to the named field the node's kind gives; extra_len, whose runs are not stored, is
// read as the first cluster.
FileNode NodeFromImage(const FileNodeImage& image);

}  // namespace salvor
