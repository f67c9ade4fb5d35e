// The live progress of a long task on a terminal: the status mailbox's caption, lines and
// a bar, redrawn in place on stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/status_mailbox.h"
#include "scan/pipeline.h"
#include "scan/progress.h"

namespace salvor::cli {

class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool enabled) : enabled_(enabled) {}

  // The scan whose clock the time line shows (none: no time line).
  void Follow(std::shared_ptr<const ScanSession> session) { session_ = std::move(session); }

  // Takes what the followed scan's workers posted and redraws the display when it is
  // enabled.
  void Poll();
  // The same with the records of another operation (a recovery run).
  void Poll(StatusMailbox& status);
  // Leaves the last display on the screen.
  void Finish();

 private:
  // Draws the last record taken, when the display is enabled.
  void Redraw();
  std::string Bar() const;
  void Draw(const std::vector<std::string>& lines);

  bool enabled_;
  std::shared_ptr<const ScanSession> session_;
  StatusRecord last_;
  RemainingTime remaining_;
  uint32_t percent_ = 0;
  int drawn_ = 0;
};

}  // namespace salvor::cli
