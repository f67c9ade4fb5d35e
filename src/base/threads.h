// The count of live worker threads, which keeps a new scan from starting while any worker
// still runs, and the trace lines that mark each worker's start and end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace salvor {

// Each counts the thread in or out and traces
// "<name>     Thread <id> begin! Thread num=<count>  " (or "end!").
void ThreadBegin(std::string_view name);
void ThreadEnd(std::string_view name);

int32_t LiveThreads();

// ThreadBegin on construction, ThreadEnd on destruction, so every way out of a worker
// counts it out.
class ThreadScope {
 public:
  explicit ThreadScope(std::string_view name) : name_(name) { ThreadBegin(name_); }
  ~ThreadScope() { ThreadEnd(name_); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  std::string name_;
};

}  // namespace salvor
