#include "scan/sector_handler.h"

#include <mutex>

namespace salvor {

namespace {
std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): registered once at start-up
std::vector<std::shared_ptr<SectorHandler>> g_handlers[2];
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

void RegisterSectorHandler(HandlerStage stage, std::shared_ptr<SectorHandler> handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> guard(HandlerLock());
  g_handlers[static_cast<uint32_t>(stage)].push_back(std::move(handler));
}

void ClearSectorHandlers() {
  std::lock_guard<std::mutex> guard(HandlerLock());
  for (auto& list : g_handlers) list.clear();
}

std::vector<std::shared_ptr<SectorHandler>> RegisteredSectorHandlers() {
  std::lock_guard<std::mutex> guard(HandlerLock());
  std::vector<std::shared_ptr<SectorHandler>> all = g_handlers[0];
  all.insert(all.end(), g_handlers[1].begin(), g_handlers[1].end());
  return all;
}

}  // namespace salvor
