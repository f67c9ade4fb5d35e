// The live progress of a long task on a terminal: the status mailbox's caption, lines and
// a bar, redrawn in place on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/status_mailbox.h"
#include "scan/progress.h"

namespace salvor::cli {

class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool enabled) : enabled_(enabled) {}

  // Takes what the workers posted and redraws the display when it is enabled.
  void Poll();
  // Leaves the last display on the screen.
  void Finish();

 private:
  std::string Bar() const;
  void Draw(const std::vector<std::string>& lines);

  bool enabled_;
  StatusRecord last_;
  RemainingTime remaining_;
  uint32_t percent_ = 0;
  int drawn_ = 0;
};

}  // namespace salvor::cli
