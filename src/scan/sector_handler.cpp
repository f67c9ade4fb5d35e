/*
 * Keeps one process-wide list of handler makers per HandlerStage and builds a new handler set from
 * them for each scan. Registering and copying the lists hold one mutex; the makers themselves are
 * called without it.
 */
#include "scan/sector_handler.h"

#include <mutex>

namespace salvor {

namespace {
std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): registered once at start-up
std::vector<SectorHandlerMaker> g_handlers[2];
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

void RegisterSectorHandler(HandlerStage stage, SectorHandlerMaker make) {
  if (!make) return;
  std::lock_guard<std::mutex> guard(HandlerLock());
  g_handlers[static_cast<uint32_t>(stage)].push_back(std::move(make));
}

void RegisterSectorHandler(HandlerStage stage, std::shared_ptr<SectorHandler> handler) {
  if (!handler) return;
  // Every scan gets this same object, so what it keeps carries over from one scan to the next.
  RegisterSectorHandler(stage, SectorHandlerMaker([handler] { return handler; }));
}

void ClearSectorHandlers() {
  std::lock_guard<std::mutex> guard(HandlerLock());
  for (auto& list : g_handlers) list.clear();
}

std::vector<std::shared_ptr<SectorHandler>> MakeSectorHandlers() {
  std::vector<SectorHandlerMaker> makers;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    makers = g_handlers[0];
    // Signature makers go before structure makers, the order in which Sector runs.
    makers.insert(makers.end(), g_handlers[1].begin(), g_handlers[1].end());
  }
  std::vector<std::shared_ptr<SectorHandler>> all;
  for (const auto& make : makers)
    if (auto handler = make()) all.push_back(std::move(handler));
  return all;
}

}  // namespace salvor
