#include "scan/scan_session.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "scan/examiner.h"
#include "scan/reader.h"

namespace salvor {

namespace {

std::mutex& SessionLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<ScanSession>& SessionRecord() {
  static std::shared_ptr<ScanSession> session;
  return session;
}

std::mutex& ThreadLock() {
  static std::mutex lock;
  return lock;
}
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the threads of the one scan a
// process runs at a time
std::thread g_reader_thread;
std::thread g_examiner_thread;
// Counted up before a scan thread is created and down as its last step.
std::atomic<int> g_scan_threads{0};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

ScanThreadCount::~ScanThreadCount() {
  g_scan_threads.fetch_sub(1);
}

bool IsPathTarget(const PartInfo& device) {
  return (device.Kind == kKindFolder || device.Kind == kKindDesktop) &&
         device.TargetPath.size() > 3;
}

ScanHooks& MutableScanHooks() {
  static ScanHooks hooks;
  return hooks;
}

// ---- Session --------------------------------------------------------------------------

std::shared_ptr<ScanSession> CurrentSession() {
  std::lock_guard<std::mutex> guard(SessionLock());
  return SessionRecord();
}

std::shared_ptr<FsParseContext> CurrentParseContext() {
  if (auto session = CurrentSession()) return session->fs_context;
  return std::make_shared<FsParseContext>();
}

void RequestBlock(uint64_t lba) {
  if (auto session = CurrentSession()) session->queue.Push(lba);
}

void MarkBlock(uint64_t lba, uint8_t value) {
  if (auto session = CurrentSession()) session->map.Set(lba / kBlockSectors, value);
}

HitList CollectFound(const ScanSession& session, bool structures_only, bool inside_device_only) {
  HitList out;
  const uint64_t first = session.device.StartLba;
  const uint64_t end = first + session.device.SectorCount;
  for (const auto& list : session.found) {
    for (const auto& hit : list) {
      if (structures_only && hit.typeCode <= 219) continue;
      if (inside_device_only && (hit.lba < first || hit.lba >= end)) continue;
      out.push_back(hit);
    }
  }
  return out;
}

HitList CollectFound(bool structures_only, bool inside_device_only) {
  auto session = CurrentSession();
  return session ? CollectFound(*session, structures_only, inside_device_only) : HitList{};
}

// ---- Threads --------------------------------------------------------------------------

void StartExaminerThread(std::shared_ptr<ScanSession> session) {
  std::lock_guard<std::mutex> guard(ThreadLock());
  g_scan_threads.fetch_add(1);
  if (session->examiner_thread) {
    g_examiner_thread = std::thread([session] {
      ScanThreadCount counted;
      session->examiner_thread(session);
    });
  } else {
    g_examiner_thread = std::thread(ExaminerThread, session);
  }
}

void StartScanThread(std::shared_ptr<ScanSession> session) {
  WaitForScanThreads();
  {
    std::lock_guard<std::mutex> guard(SessionLock());
    SessionRecord() = session;
  }
  std::lock_guard<std::mutex> guard(ThreadLock());
  g_scan_threads.fetch_add(1);
  g_reader_thread = std::thread(ReaderThread, std::move(session));
}

bool ScanThreadsRunning() {
  return g_scan_threads.load() > 0;
}

void WaitForScanThreads() {
  std::thread reader;
  {
    std::lock_guard<std::mutex> guard(ThreadLock());
    reader = std::move(g_reader_thread);
  }
  if (reader.joinable()) reader.join();
  std::thread examiner;
  {
    std::lock_guard<std::mutex> guard(ThreadLock());
    examiner = std::move(g_examiner_thread);
  }
  if (examiner.joinable()) examiner.join();
}

}  // namespace salvor
