/*
 * Draws a live status on stderr: Poll drains the status mailbox into the newest record, Redraw
 * turns it into a caption, lines and a bar through DescribeStatus, and Draw rewrites them in place
 * with cursor-up and erase-line escape sequences. drawn_ holds how many lines are on screen, so
 * the next draw can move back over them, and Finish moves below the last one.
 */
#include "cli/progress_display.h"

#include <cstdio>

#include "base/strings.h"

namespace salvor::cli {

void ProgressDisplay::Poll() {
  if (session_) {
    Poll(*session_->status);
    return;
  }
  Redraw();
}

void ProgressDisplay::Poll(StatusMailbox& status) {
  StatusRecord record;
  while (status.Take(record)) last_ = record;
  Redraw();
}

void ProgressDisplay::Redraw() {
  if (!enabled_ || last_.Kind() == kStatusEmpty) return;
  const StatusView view = DescribeStatus(last_, ScanTiming(session_.get()), remaining_);
  if (view.percent) percent_ = *view.percent;
  std::vector<std::string> lines;
  lines.push_back(Utf16ToUtf8(view.caption));
  for (const auto& line : view.lines) lines.push_back(Utf16ToUtf8(line));
  lines.push_back(Bar());
  Draw(lines);
}

void ProgressDisplay::Finish() {
  if (enabled_ && drawn_) std::fputc('\n', stderr);
  drawn_ = 0;
}

std::string ProgressDisplay::Bar() const {
  constexpr int kWidth = 40;
  // For 37 percent, 37 * 40 / 100 = 14, giving 14 '#' and 26 '.'.
  const int filled = static_cast<int>(percent_ * kWidth / 100);
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
         std::to_string(percent_) + "%";
}

void ProgressDisplay::Draw(const std::vector<std::string>& lines) {
  // The last line is written without a newline, so the cursor sits on it and moves up drawn_ - 1
  // lines to reach the first.
  if (drawn_ > 1) std::fprintf(stderr, "\x1b[%dA", drawn_ - 1);
  std::fputc('\r', stderr);
  for (size_t i = 0; i < lines.size(); ++i)
    std::fprintf(stderr, "\x1b[2K%s%s", lines[i].c_str(), i + 1 < lines.size() ? "\n" : "");
  // A shorter display than the last one clears the lines it no longer uses.
  const int extra = drawn_ - static_cast<int>(lines.size());
  for (int i = 0; i < extra; ++i) std::fputs("\n\x1b[2K", stderr);
  // The cursor goes back up over the cleared lines, so it ends on the last line drawn.
  if (extra > 0) std::fprintf(stderr, "\x1b[%dA", extra);
  std::fflush(stderr);
  drawn_ = static_cast<int>(lines.size());
}

}  // namespace salvor::cli
