#include "scan/sector_classifier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "base/le_bytes.h"
#include "base/units.h"
#include "carving/catalogue.h"
#include "device/boot_sector.h"
#include "device/boot_sector_layout.h"
#include "device/partition_layout.h"
#include "device/partition_table.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_scan.h"
#include "fs/fat/fat_table.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/loose_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "scan/lost_partitions.h"
#include "scan/scan_settings.h"

namespace salvor {

namespace {

constexpr uint64_t kLow21Bits = 0x1FFFFF;
constexpr uint64_t kTwoPow32 = uint64_t{1} << 32;
constexpr size_t kFileRecordBytes = 1024;
constexpr uint32_t kFileRecordSectors = kFileRecordBytes / kSectorSize;
constexpr uint32_t kIndxSectors = kIndxRecordSize / kSectorSize;
// GPT entries looked at behind a found header: sectors 2..5, four 128-byte entries each.
constexpr uint64_t kGptEntryFirstLba = gpt::kEntryArrayLba;
constexpr uint64_t kGptEntryLastLba = 5;
// A found allocation table longer than this is never used by the FAT rebuilding, so its
// length is not looked for any further; the extra 8 KiB lets the second copy be compared.
constexpr uint64_t kFatTableReadLimit = 0x4000000 + 8192;
// Reads of exactly one block's sectors count as scan reads in the read statistics; the
// handlers' own reads stay below that.
constexpr uint32_t kHandlerReadSectors = 8192;

bool IsFirstAttributeType(uint32_t type) {
  switch (type) {
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x50:
    case 0x80:
    case 0xFFFFFFFF:
      return true;
    default:
      return false;
  }
}

bool StartsWith(const uint8_t* s, const char* text, size_t n) {
  return std::memcmp(s, text, n) == 0;
}

// Where the first attribute of a FILE record written by NTFS 3.1 starts.
constexpr size_t kUsualFirstAttribute = 0x38;

// The FILE-record header tests of the classifier.
bool IsFileRecordHeader(std::span<const uint8_t, 512> s) {
  if (Le16(s, ntfs_record::kFirstAttribute) != kUsualFirstAttribute ||
      Le32(s, ntfs_record::kBytesAllocated) != kFileRecordBytes)
    return false;
  const uint32_t used = Le32(s, ntfs_record::kBytesInUse);
  if (used > kFileRecordBytes || used % 8 != 0) return false;
  return IsFirstAttributeType(Le32(s, kUsualFirstAttribute + ntfs_attr::kType));
}

// Reads `count` sectors at `lba` into `out` through `handle`, opening it on first use
// from the scan's device. False when the device cannot be opened or the read fails.
class LazyDevice {
 public:
  void Reset() {
    Close(handle_);
    failed_ = false;
  }
  bool Read(const PartInfo* device, uint64_t lba, uint32_t count, uint8_t* out) {
    if (!Ensure(device)) return false;
    if (lba > handle_.last_lba) return false;
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min(count - done, kHandlerReadSectors);
      if (!ReadSectorsOrZero(handle_, lba + done, n, out + uint64_t{done} * kSectorSize))
        return false;
      done += n;
    }
    return true;
  }
  // Sectors that can be read from `lba` on (0 when none).
  uint64_t SectorsFrom(const PartInfo* device, uint64_t lba) {
    if (!Ensure(device) || lba > handle_.last_lba) return 0;
    return handle_.last_lba - lba + 1;
  }

 private:
  bool Ensure(const PartInfo* device) {
    if (handle_.IsOpen()) return true;
    if (failed_ || !device) return false;
    // Not asked again for every sector once the device would not open.
    failed_ = !OpenFromPartInfo(handle_, *device);
    return !failed_;
  }

  DiskHandle handle_;
  bool failed_ = false;
};

// Where sector `lba` lies in the block, when `sectors` sectors from it are all inside.
std::optional<size_t> OffsetInBlock(const BlockContext& block, uint64_t lba, uint32_t sectors) {
  if (!block.data || lba < block.lba) return std::nullopt;
  const uint64_t index = lba - block.lba;
  if (index >= kBlockSectors || kBlockSectors - index < sectors) return std::nullopt;
  return static_cast<size_t>(index * kSectorSize);
}

void AppendHit(BlockContext& block, uint8_t code, uint64_t lba,
               std::shared_ptr<const HitAnnotation> note, uint8_t status = kHitNoSizeRule,
               uint64_t size = 0) {
  HitEntry hit;
  hit.type_code = code;
  hit.status = status;
  hit.lba = lba;
  hit.size = size;
  hit.annotation = std::move(note);
  block.hits.push_back(std::move(hit));
}

// The structure stage: one classification per sector, a hit per structure kept.
class StructureHandler final : public SectorHandler {
 public:
  void ScanStarts(const PartInfo&, const ScanSettings&) override {
    device_.Reset();
    window_.reset();
    window_block_.reset();
  }

  void Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) override {
    const std::span<const uint8_t, 512> s(sector, kSectorSize);
    const uint8_t code = ClassifySector(s, lba, block.fat_dirs);
    if (code == kNoTypeCode) return;
    if (window_block_ != block.lba) {
      window_.reset();
      window_block_ = block.lba;
    }
    if (!HandleStructure(code, s, lba, block)) return;
    block.counters.Count(code);
    if (block.settings && OptionOn(block.settings->show_while_scanning) && block.session &&
        (code == kStructNtfsBoot || code == kStructFat32Boot || code == kStructExfatBoot))
      LiveBootSector(*block.session, code, s, lba);
  }

  void BlockDone(BlockContext&) override {
    window_.reset();
    window_block_.reset();
  }

  void ScanEnds() override { device_.Reset(); }

 private:
  // Appends the hit of one structure; false when the structure is passed over.
  bool HandleStructure(uint8_t code, std::span<const uint8_t, 512> s, uint64_t lba,
                       BlockContext& block) {
    switch (code) {
      case kStructMbr:
      case kStructEbr:
      case kStructNtfsBoot:
      case kStructFat16Boot:
      case kStructFat32Boot:
      case kStructExfatBoot: {
        auto note = std::make_shared<SectorCopyNote>();
        std::copy(s.begin(), s.end(), note->bytes.begin());
        AppendHit(block, code, lba, std::move(note));
        return true;
      }
      case kStructFileRecord:
        return FileRecord(s, lba, block);
      case kStructIndx:
        return IndexRecord(lba, block);
      case kStructFatDir: {
        auto summary = SummarizeFatDirSector(s);
        if (!summary) return false;
        auto note = std::make_shared<FatDirNote>();
        note->summary = *summary;
        AppendHit(block, code, lba, std::move(note));
        return true;
      }
      case kStructGptHeader:
        GptRequests(block);
        AppendHit(block, code, lba, nullptr);
        return true;
      default:
        AppendHit(block, code, lba, nullptr);
        return true;
    }
  }

  bool InsideKnownMft(uint64_t lba, const BlockContext& block) {
    if (window_ && lba >= window_->start_lba && lba - window_->start_lba < window_->sectors)
      return true;
    if (!block.parse) return false;
    if (auto run = block.parse->ntfs_runs.FindMftRun(lba)) {
      window_ = *run;
      return true;
    }
    return false;
  }

  bool FileRecord(std::span<const uint8_t, 512> s, uint64_t lba, BlockContext& block) {
    // Records of MFTs already parsed are that volume's business, not loose records.
    if (InsideKnownMft(lba, block)) return false;
    std::optional<LooseFileRecord> summary;
    if (auto at = OffsetInBlock(block, lba, kFileRecordSectors)) {
      summary = SummarizeFileRecord(std::span<const uint8_t>(block.data + *at, kFileRecordBytes));
    } else {
      // The record runs into the next block: its second sector comes from the device, or
      // stays zero when that cannot be read.
      std::array<uint8_t, kFileRecordBytes> record{};
      std::copy(s.begin(), s.end(), record.begin());
      device_.Read(block.device, lba + 1, 1, record.data() + kSectorSize);
      summary = SummarizeFileRecord(record);
    }
    if (!summary) return false;
    auto note = std::make_shared<FileRecordNote>();
    note->record = std::make_shared<const LooseFileRecord>(std::move(*summary));
    AppendHit(block, kStructFileRecord, lba, std::move(note));
    ++block.file_records;
    return true;
  }

  bool IndexRecord(uint64_t lba, BlockContext& block) {
    // The fix-ups are applied to a copy: the block is the ring's and stays as it was read.
    if (auto at = OffsetInBlock(block, lba, kIndxSectors)) {
      std::memcpy(indx_.data(), block.data + *at, kIndxRecordSize);
    } else if (!device_.Read(block.device, lba, kIndxSectors, indx_.data())) {
      return false;
    }
    if (!CheckIndxRecord(indx_)) return false;
    auto note = std::make_shared<IndxRecordNote>();
    note->parent = IndxRecordParent(indx_).value_or(0);
    if (block.parse) ProcessIndxHit(indx_, block.parse->indx_files);
    AppendHit(block, kStructIndx, lba, std::move(note));
    return true;
  }

  // During a sampling pass the partitions a found GPT lists are read early.
  void GptRequests(BlockContext& block) {
    ScanSession* session = block.session;
    if (!session || !session->sampling.load() || !block.device) return;
    const uint64_t available = device_.SectorsFrom(block.device, kGptEntryFirstLba);
    const uint64_t sectors =
        std::min<uint64_t>(available, kGptEntryLastLba - kGptEntryFirstLba + 1);
    if (sectors == 0) return;
    std::array<uint8_t, (kGptEntryLastLba - kGptEntryFirstLba + 1) * kSectorSize> entries{};
    if (!device_.Read(block.device, kGptEntryFirstLba, static_cast<uint32_t>(sectors),
                      entries.data()))
      return;
    const uint64_t first = block.device->start_lba;
    const uint64_t count = block.device->sector_count;
    const std::span<const uint8_t> bytes(entries.data(), sectors * kSectorSize);
    for (size_t at = 0; at + gpt::kEntrySize <= bytes.size(); at += gpt::kEntrySize) {
      const uint64_t start = Le64(bytes, at + gpt_entry::kFirstLba);
      if (start == 0 || start < first || start - first >= count) continue;
      session->queue.Push(AlignDownToBlock(start));
    }
  }

  LazyDevice device_;
  std::optional<Run> window_;  // the last MFT extent that held a FILE record
  std::optional<uint64_t> window_block_;
  std::array<uint8_t, kIndxRecordSize> indx_{};
};

// The first sector of a FAT32 allocation table, with the length of that table copy. Only
// sectors whose first entry marks the media reach the full test.
class FatTableHandler final : public SectorHandler {
 public:
  void ScanStarts(const PartInfo&, const ScanSettings&) override { device_.Reset(); }
  void ScanEnds() override { device_.Reset(); }

  void Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) override {
    if (sector[0] != 0xF8 || sector[1] != 0xFF || sector[2] != 0xFF || sector[4] != 0xFF) return;
    const std::span<const uint8_t> s(sector, kSectorSize);
    if (!IsFat32FatSector(s)) return;
    const FatTableLength length = Measure(lba, block);
    if (length.status != FatTableLength::kSized) return;
    AppendHit(block, kStructFatTable, lba, nullptr, kHitSized, length.bytes);
  }

 private:
  FatTableLength Measure(uint64_t lba, BlockContext& block) {
    const auto at = OffsetInBlock(block, lba, 1);
    if (!at) return {};
    const std::span<const uint8_t> rest(block.data + *at, kBlockDataBytes - *at);
    FatTableLength length = FatTableRunSize(rest);
    if (length.status != FatTableLength::kDeferred) return length;
    // The table goes on past the block: read on from the device, doubling the window,
    // until its second copy shows or the limit is reached.
    std::vector<uint8_t> data(rest.begin(), rest.end());
    const uint64_t readable = device_.SectorsFrom(block.device, lba);
    const uint64_t limit = std::min(kFatTableReadLimit / kSectorSize, readable);
    while (length.status == FatTableLength::kDeferred) {
      const uint64_t have = data.size() / kSectorSize;
      if (have >= limit) break;
      const uint64_t want = std::min(limit, std::max<uint64_t>(have * 2, have + kBlockSectors));
      data.resize(want * kSectorSize);
      if (!device_.Read(block.device, lba + have, static_cast<uint32_t>(want - have),
                        data.data() + have * kSectorSize))
        return {};
      length = FatTableRunSize(data);
    }
    return length;
  }

  LazyDevice device_;
};

}  // namespace

bool WantsFatDirClassification(const PartInfo& device) {
  if (device.fs_type == FsType::Fat32) return true;
  if (!device.volume_path.empty() && device.sector_count < kTwoPow32 &&
      (device.sector_count & ~kLow21Bits) < 0x5000000)
    return true;
  return device.device_sectors < kTwoPow32 && (device.device_sectors & ~kLow21Bits) < 0x19000000;
}

uint8_t ClassifySector(std::span<const uint8_t, 512> s, uint64_t lba, bool fat_dirs) {
  if ((s[0] | s[1] | s[2] | s[3]) == 0) {
    // Most partitioning tools leave an EBR's (and many an MBR's) boot code zero; such a
    // sector is still a table. No boot sector starts with zeros, so nothing else is
    // looked for here.
    if (s[boot_sector::kSignature] == 0x55 && s[boot_sector::kSignature + 1] == 0xAA &&
        IsPartitionTable(s))
      return lba == 0 ? kStructMbr : kStructEbr;
    return kNoTypeCode;
  }
  if (s[0] != 0 && fat_dirs && IsFatDirSector(s)) return kStructFatDir;
  if (s[boot_sector::kSignature] == 0x55 && s[boot_sector::kSignature + 1] == 0xAA) {
    uint32_t code = BootSectorCode(s);
    if (IsPartitionTable(s)) code = lba == 0 ? kStructMbr : kStructEbr;
    return static_cast<uint8_t>(code);
  }
  if (StartsWith(s.data(), "FILE", 4))
    return IsFileRecordHeader(s) ? kStructFileRecord : kNoTypeCode;
  if (StartsWith(s.data(), "INDX", 4)) return kStructIndx;
  if (lba == 1 && StartsWith(s.data(), "EFI PART", 8)) return kStructGptHeader;
  return kNoTypeCode;
}

std::u16string StructureName(uint32_t code) {
  std::u16string name = TypeName(code);
  return name.empty() ? u"***" : name;
}

std::shared_ptr<SectorHandler> MakeStructureHandler() {
  return std::make_shared<StructureHandler>();
}

std::shared_ptr<SectorHandler> MakeFatTableHandler() {
  return std::make_shared<FatTableHandler>();
}

}  // namespace salvor
