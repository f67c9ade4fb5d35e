// Runs a test under a fixed POSIX time-zone rule so that local times are predictable.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace salvor::test {

class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~LocalTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalTimeZone(const LocalTimeZone&) = delete;
  LocalTimeZone& operator=(const LocalTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace salvor::test
