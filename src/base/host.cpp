#include "base/host.h"

#include <atomic>

namespace salvor {

namespace {

// Stands in before a front end installs its own: takes the first button, drops messages.
class NullHost final : public Host {
 public:
  bool MessageDialog(const std::u16string&, const std::u16string&,
                     const std::u16string&) override {
    return false;
  }
  void ShowMessage(const std::u16string&) override {}
  void PostMainMessage(uint32_t, uint64_t, uint64_t) override {}
  void PostResultMessage(uint32_t, uint64_t, uint64_t) override {}
};

NullHost null_host;
std::atomic<Host*> current_host{&null_host};

}  // namespace

Host& CurrentHost() { return *current_host.load(std::memory_order_acquire); }

void InstallHost(Host* host) {
  current_host.store(host ? host : &null_host, std::memory_order_release);
}

}  // namespace salvor
