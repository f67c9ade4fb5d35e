#include "base/host.h"

#include <atomic>

namespace salvor {

namespace {

// Stands in before a front end installs its own: takes the first button, ignores events.
class NullHost final : public Host {
 public:
  bool MessageDialog(const std::u16string&, const std::u16string&, const std::u16string&) override {
    return false;
  }
  void ShowMessage(const std::u16string&) override {}
};

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the front end installs its host
// at start-up
NullHost null_host;
std::atomic<Host*> current_host{&null_host};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

Host& CurrentHost() {
  return *current_host.load(std::memory_order_acquire);
}

void InstallHost(Host* host) {
  current_host.store(host ? host : &null_host, std::memory_order_release);
}

}  // namespace salvor
