/*
 * Turns the records that workers post into a status mailbox into what a progress display shows: a
 * caption, text lines and an optional bar percentage. ScanProgressRecord::Count tallies findings
 * by code, and RecountStoredHits replays a loaded scan's hits into the same counters.
 * DescribeStatus dispatches on the record's kind and builds the view. For the scan and MTS kinds
 * it adds a time line built from the CurrentTiming inputs and a RemainingTime that the caller
 * keeps, and passes in again on each refresh, so the shown estimate stays smooth.
 */
#include "scan/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/texts.h"
#include "device/sector_reader.h"
#include "platform/platform.h"

namespace salvor {

namespace {

// Clamps to UINT32_MAX so 64-bit counts can feed the %u directives of Format16; for example,
// 5,000,000,000 shows as 4,294,967,295.
unsigned U(uint64_t value) {
  return static_cast<unsigned>(std::min<uint64_t>(value, UINT32_MAX));
}

// A text-table format filled in order: %u, %d and %s take the next argument, %% is a
// percent sign. The texts come from the resource pack, so they never reach printf; a
// directive without an argument stays as written.
std::u16string FillText(std::u16string_view format, std::initializer_list<std::u16string> args) {
  std::u16string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    // A lone percent sign at the very end has no directive letter after it, so it is copied as
    // written.
    if (c != u'%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char16_t d = format[i + 1];
    if (d == u'%') {
      out += u'%';
      ++i;
    } else if ((d == u'u' || d == u'd' || d == u's') && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      // Only the percent sign is emitted here, and the following letter is copied on the next
      // pass, so an unknown directive, or one with no argument left, stays unchanged.
      out += c;
    }
  }
  return out;
}

// Unlike U this does not clamp, so FillText lines show counts above 32 bits in full.
std::u16string Num(uint64_t value) {
  return Format16("%llu", static_cast<unsigned long long>(value));
}

// "%s: %u / %u"-style lines, with the label's text looked up.
std::u16string CountLine(const char* format, std::u16string_view key, uint64_t done,
                         uint64_t total) {
  // The format is appended right after the looked-up label, so it starts with the separator, e.g.
  // "(MB):  %u / %u".
  return GetText(key) + Format16(format, U(done), U(total));
}

}  // namespace

void ScanProgressRecord::Count(uint32_t code) {
  // Codes 0 to 176 are file types, all counted together as found files.
  if (code < 177) {
    ++files_found;
    return;
  }
  switch (code) {
    case 222:
      ++ebr_count;
      break;
    case 223:
      ++ntfs_boot_count;
      break;
    case 224:
      ++file_record_count;
      break;
    case 225:
      ++indx_count;
      break;
    case 226:
    case 227:
      ++fat_boot_count;
      break;
    case 229:
      ++fat_dir_count;
      break;
    case 230:
      ++exfat_boot_count;
      break;
    case 231:
      ++exfat_dir_count;
      break;
    // Codes 177 to 221, 228 and anything above 231 change no counter.
    default:
      break;
  }
}

bool PostProgress(StatusMailbox& status, const ScanProgressRecord& record) {
  return status.Post(record);
}

void RecountStoredHits(ScanProgressRecord& record, size_t hitCount, const HitAt& hitAt,
                       uint64_t rangeFirst, uint64_t rangeEnd, StatusMailbox& status) {
  // The window reaches one block past rangeEnd so hits in the final block still count; the
  // overflow test keeps the sum from wrapping, e.g. rangeEnd of UINT64_MAX - 100 gives UINT64_MAX.
  const uint64_t last =
      rangeEnd > UINT64_MAX - kBlockSectors ? UINT64_MAX : rangeEnd + kBlockSectors;
  for (size_t i = 0; i < hitCount; ++i) {
    const auto [code, lba] = hitAt(i);
    if (lba >= rangeFirst && lba < last) record.Count(code);
    // Posts a text status every 787 hits so a long recount shows movement; with 2,000 hits it
    // posts at 787 and 1,574.
    if ((i + 1) % 787 == 0) {
      status.PostText(GetText(u"ProcessSectorInfo"),
                      GetText(u"SectorInfo") + Format16(": %u / %u", U(i + 1), U(hitCount)));
    }
  }
}

// ---- The scan clock -----------------------------------------------------------------

uint64_t ElapsedSeconds(const ScanClockValues& clock, int64_t nowSeconds) {
  const int64_t running = nowSeconds - clock.start_seconds;
  // A wall clock at or before the start, for example after the clock was set back, reports 0
  // instead of a negative run.
  if (running <= 0) return 0;
  const uint64_t run = static_cast<uint64_t>(running);
  // Pause time longer than the run also gives 0 instead of wrapping the unsigned subtraction.
  return run > clock.paused_seconds ? run - clock.paused_seconds : 0;
}

TimeLineInput CurrentTiming(const ScanClockValues& clock, const ReadCounters& reads) {
  TimeLineInput in;
  in.elapsed = ElapsedSeconds(clock, platform::NowUtcSeconds());
  in.at_start = clock.at_start;
  in.read_attempts = reads.scan_attempts;
  in.read_failures = reads.scan_failures;
  // The tick comes from the steady clock, not the wall clock, so the remaining-time countdown is
  // unaffected by clock changes.
  in.tick_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  return in;
}

// ---- Remaining time -----------------------------------------------------------------

uint64_t EstimateRemaining(uint64_t done, uint64_t total, uint64_t rate) {
  if (rate == 0 || done >= total) return 0;
  // Whole seconds at the current rate, e.g. 1,000,000 sectors left at 20,000 sectors per second
  // gives 50.
  const double raw = static_cast<double>((total - done) / rate);
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  // The factor grows from 0.7 at the start to 1.0 at the end; 50 seconds at half done becomes 50 x
  // 0.85 = 42.5, truncated to 42.
  return static_cast<uint64_t>(raw * (0.7 + 0.3 * fraction));
}

uint64_t RemainingTime::Update(uint64_t done, uint64_t total, uint64_t rate, uint64_t tickMs) {
  const uint64_t estimate = EstimateRemaining(done, total, rate);
  // A lower estimate, or one at least 10 % higher, replaces the shown value at once; with 100
  // shown, 90 or 110 is taken but 105 is not, and while 0 is shown any estimate is taken.
  if (estimate <= shown_ || estimate >= shown_ * 110 / 100) {
    shown_ = estimate;
    tick_ = tickMs;
  } else if (tickMs >= tick_ && tickMs - tick_ >= 2001) {
    if (shown_ > 0) --shown_;
    tick_ = tickMs;
  }
  return shown_;
}

std::u16string TimeLine(const TimeLineInput& in, RemainingTime& remaining) {
  // Nothing is shown until at least one second of unpaused time has passed.
  if (in.elapsed == 0) return {};
  std::u16string line = GetText(u"ElapsedTime") + u": " + FormatDuration(in.elapsed) + u"     ";
  if (in.elapsed > 60 && in.done > in.at_start) {
    // Only the sectors examined since this run started: a resumed scan's loaded part
    // would otherwise inflate the rate.
    const uint64_t fresh = in.done - in.at_start;
    // Sectors per second of this run; below one sector per second it is 0 and the remaining time
    // is left out.
    const uint64_t rate = fresh / in.elapsed;
    if (rate != 0) {
      const uint64_t shown = remaining.Update(in.done, in.total, rate, in.tick_ms);
      line += GetText(u"RemainTime") + u": " + FormatDuration(shown) + u"     ";
    }
    // MiB per second of the fresh sectors, e.g. 6,144,000 sectors in 100 seconds is 3,000 MiB /
    // 100 = 30.
    const uint64_t mbps = (fresh / kSectorsPerMib) / in.elapsed;
    line += GetText(u"Rate") + Format16(": %u(MB)/", U(mbps)) + GetText(u"Sec");
    const uint64_t g = mbps * 60 / 1024;
    // The per-minute figure in GiB appears only above 2: 40 MB/s gives 2,400 / 1024 = 2 and is
    // left out, 60 MB/s gives 3.
    if (g > 2) line += Format16("  %u(GB)/", U(g)) + GetText(u"Min");
  }
  if (in.read_attempts != 0) {
    // Failures are clamped to attempts so the good count can never wrap below zero.
    const uint64_t ok = in.read_attempts - std::min(in.read_failures, in.read_attempts);
    line +=
        u"   " + GetText(u"ReadSuccessRate") + Format16(": %u%%", U(ok * 100 / in.read_attempts));
  }
  return line;
}

std::u16string RecoverButtonText() {
  return GetText(SoftCfgOn(u"MustScanEnd") ? u"RecoverWait" : u"RecoverImmediately");
}

uint32_t ProgressPercent(uint64_t done, uint64_t total) {
  // Progress past the total also shows as full, so the bar never exceeds 100.
  if (total == 0 || done >= total) return 100;
  // Wide, so that done x 100 cannot overflow.
  return static_cast<uint32_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

// ---- Views of the records -----------------------------------------------------------

StatusView ScanProgressView(const ScanProgressRecord& record, const TimeLineInput& timing,
                            RemainingTime& remaining) {
  StatusView view;
  view.caption = GetText(u"WaitScanData");
  // Examined sectors beyond the total are clamped so the MiB line and bar never pass the total.
  const uint64_t done = std::min(record.examined, record.total);
  const uint64_t done_mib = done / kSectorsPerMib;
  const uint64_t total_mib = record.total / kSectorsPerMib;
  // Requiring more than one MiB guarantees total_mib is at least 1 for the division; smaller scans
  // leave the bar where it is.
  if (record.total > kSectorsPerMib)
    view.percent = static_cast<uint32_t>(done_mib * 100 / total_mib);
  view.lines.push_back(GetText(u"ScanRange") +
                       Format16(": %u(MB)/%u(MB)     ", U(done_mib), U(total_mib)) +
                       GetText(u"FindFileNum") + Format16(": %u     ", record.files_found));
  TimeLineInput in = timing;
  in.done = done;
  in.total = record.total;
  view.lines.push_back(TimeLine(in, remaining));
  view.lines.push_back(Format16("Ebr: %u     Fat dbr: %u     Ntfs dbr: %u     Exfat dbr: %u ",
                                record.ebr_count, record.fat_boot_count, record.ntfs_boot_count,
                                record.exfat_boot_count));
  // The last counter is the exFAT directory count, labelled as such.
  view.lines.push_back(Format16(
      "File record: %u     Fat dir: %u     Ntfs dir: %u     Exfat dir: %u ",
      record.file_record_count, record.fat_dir_count, record.indx_count, record.exfat_dir_count));
  return view;
}

StatusView ParseDoneView(const ParseDoneRecord& record) {
  StatusView view;
  view.caption = GetText(u"WaitParseData");
  view.lines.push_back(GetText(u"DirFind") + Format16(":  %u     ", record.dirs) +
                       GetText(u"FindFileNum") + Format16(":  %u", record.files));
  return view;
}

std::u16string ParseDoneResultLine(const ParseDoneRecord& record) {
  return GetText(u"FindDelDir") + Format16(": %u   ", record.deleted_dirs) +
         GetText(u"FindDelFile") + Format16(": %u       ", record.deleted_files) +
         GetText(u"DirFind") + Format16(": %u   ", record.dirs) + GetText(u"FindFileNum") +
         Format16(": %u", record.files);
}

StatusView DescribeStatus(const StatusRecord& record, const TimeLineInput& timing,
                          RemainingTime& remaining) {
  StatusView view;
  // When a case's As call returns false, the case breaks and an empty view is returned.
  switch (record.Kind()) {
    case kStatusScanProgress: {
      ScanProgressRecord r;
      if (record.As(r)) return ScanProgressView(r, timing, remaining);
      break;
    }
    case kStatusParseDone: {
      ParseDoneRecord r;
      if (record.As(r)) return ParseDoneView(r);
      break;
    }
    case kStatusCopy: {
      CopyProgressRecord r;
      if (!record.As(r)) break;
      view.caption = GetText(u"WaitRecoverData");
      view.lines.push_back(CountLine("(MB):  %u / %u", u"TotalCopyData", r.done_mib, r.total_mib));
      view.lines.push_back(CountLine(":  %u / %u", u"NumberOfFiles", r.files_done, r.files_total));
      view.lines.push_back(
          CountLine("(MB):  %u / %u", u"CurrCopyData", r.current_done_mib, r.current_total_mib));
      view.percent = ProgressPercent(r.done_mib, r.total_mib);
      break;
    }
    case kStatusPrepare: {
      PrepareProgressRecord r;
      if (!record.As(r)) break;
      view.caption = GetText(u"WaitPrepairData");
      view.lines.push_back(CountLine("(MB):  %u / %u", u"PrepairData", r.done_mib, r.total_mib));
      view.percent = ProgressPercent(r.done_mib, r.total_mib);
      break;
    }
    case kStatusVolumeFound: {
      StatusVolumeFound r;
      if (!record.As(r)) break;
      view.caption = GetText(u"WaitGetPartInfo");
      view.lines.push_back(GetText(u"FindPartNum") + Format16(":  %u", r.count));
      // Volumes without a drive letter are named by their mount point.
      std::u16string where = StatusField(r.mount_point);
      // A drive letter, when present, replaces the mount point as the volume's name, e.g. "E:".
      if (r.drive_letter != 0) where = std::u16string(1, r.drive_letter) + u":";
      view.lines.push_back(GetText(u"CurrPart") + u":  " + where);
      view.lines.push_back(GetText(u"PartFormat") + u":  " + StatusField(r.fs_name));
      view.lines.push_back(GetText(u"PartVolume") + u":  " + StatusField(r.label));
      break;
    }
    case kStatusSaveLoad:
    case kStatusSaveWrite:
    case kStatusSaveHandle: {
      SaveLoadRecord r;
      std::memcpy(&r, record.bytes.data(), sizeof r);
      static constexpr const char16_t* kCaptions[] = {u"ReadSectorInfo", u"SaveSectorInfo",
                                                      u"HandSectorInfo"};
      // Captions are indexed by the kind's offset from kStatusSaveLoad, so load, write and handle
      // take the three entries in that order.
      view.caption = GetText(kCaptions[record.Kind() - kStatusSaveLoad]);
      view.lines.push_back(CountLine(": %u / %u", u"SectorInfo", r.done, r.total));
      // Only loading moves the bar; writing and handling show the count line alone.
      if (record.Kind() == kStatusSaveLoad) view.percent = ProgressPercent(r.done, r.total);
      break;
    }
    case kStatusSorting: {
      SortingRecord r;
      if (!record.As(r)) break;
      view.caption = GetText(u"WaitSortFile");
      view.lines.push_back(GetText(u"TotalFiles") + Format16(": %u    ", r.total) +
                           GetText(u"NumberFileSorted") + Format16(": %u", r.sorted));
      break;
    }
    case kStatusMessage: {
      StatusMessage r;
      if (!record.As(r)) break;
      view.caption = StatusField(r.caption);
      view.lines.push_back(StatusField(r.text));
      const std::u16string further = StatusField(r.further);
      // The third line appears only when the record carries further text.
      if (!further.empty()) view.lines.push_back(further);
      break;
    }
    case kStatusMp4Reassembly: {
      Mp4ReassemblyRecord r;
      if (!record.As(r)) break;
      view.caption = GetText(u"MovReassemblyCaption");
      view.lines.push_back(FillText(GetText(u"MovReassemblyLine"), {Num(r.done), Num(r.total)}));
      break;
    }
    case kStatusMtsScan: {
      MtsScanRecord r;
      if (!record.As(r)) break;
      view.caption = GetText(u"MtsScanCaption");
      const uint64_t done = std::min(r.examined, r.total);
      view.lines.push_back(
          FillText(GetText(u"MtsScanLine"),
                   {Num(done / kSectorsPerMib), Num(r.total / kSectorsPerMib), Num(r.fragments)}));
      TimeLineInput in = timing;
      in.done = done;
      in.total = r.total;
      view.lines.push_back(TimeLine(in, remaining));
      break;
    }
    case kStatusCloning: {
      CloneProgressRecord r;
      if (!record.As(r)) break;
      // Widened to 64 bits so the sum of two 32-bit counts cannot wrap.
      const uint64_t handled = static_cast<uint64_t>(r.read) + r.failed;
      // Percentage of handled chunks that were read; with nothing handled yet it shows 100, and 90
      // read with 10 failed gives 90.
      const uint64_t rate = handled == 0 ? 100 : static_cast<uint64_t>(r.read) * 100 / handled;
      view.lines.push_back(FillText(
          GetText(u"CloneProgressLine"),
          {FormatBytes(r.read * kCloneChunkBytes), FormatBytes(r.failed * kCloneChunkBytes),
           FormatBytes(r.expected * kCloneChunkBytes), Num(rate)}));
      break;
    }
    default:
      break;
  }
  return view;
}

}  // namespace salvor
