// How the engine reaches the user. The GUI implements this with Qt, the command line
// for a terminal; worker threads call it, never a window directly.
//
// Two kinds of call: events, which a host queues and never lets block the worker that
// raises them (a worker may hold the results lock meanwhile), and questions, which block
// the asking thread until the user answers. Every event does nothing unless a host cares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace salvor {

struct ScanSettings;
struct SaveChoice;
struct RecoveryRequest;

// A result window (or any other receiver) registered with a result set; 0 is "nobody".
using ListenerId = uint64_t;

// How a question that edits a value in place was answered.
enum class EditAnswer {
  kNotAsked,   // the host has no such dialog: the value is used as it is
  kAccepted,   // the value now holds the user's choice
  kCancelled,  // the user cancelled
};

class Host {
 public:
  virtual ~Host() = default;

  // ---- Questions: block the calling thread until answered ----

  // Shows `text` with two buttons; true when the second one was chosen. A
  // non-interactive host answers by its defaults.
  virtual bool MessageDialog(const std::u16string& text, const std::u16string& first_button,
                             const std::u16string& second_button) = 0;
  // A message the user only acknowledges.
  virtual void ShowMessage(const std::u16string& text) = 0;
  // The settings dialog before a scan starts, showing `settings`.
  virtual EditAnswer EditScanSettings(ScanSettings& /*settings*/) { return EditAnswer::kNotAsked; }
  // The image file a clone is written to; nothing when cancelled or not asked.
  virtual std::optional<std::u16string> AskImagePath() { return std::nullopt; }
  // The recovery target dialog, opened with `choice` as its defaults. `check` answers ""
  // for an acceptable choice, else the text to show while the dialog stays open. True
  // with `choice` holding the answer; false when cancelled or not asked.
  virtual bool AskSaveChoice(SaveChoice& /*choice*/,
                             const std::function<std::u16string(const SaveChoice&)>& /*check*/) {
    return false;
  }
  // The modal copy progress, shown until `finished` answers true; stopping the copy sets
  // request.state. A host without one returns at once and the caller waits for the copy.
  virtual void ShowCopyProgress(RecoveryRequest& /*request*/,
                                const std::function<bool()>& /*finished*/) {}

  // ---- Events of a scan or listing (to the main window) ----

  // The examiner has read everything and the end of the scan starts.
  virtual void EndProcessingStarts() {}
  // A read found the device gone; raised again after every failed attempt to reopen it.
  virtual void DeviceLost() {}
  // A scan or listing ended.
  virtual void ScanFinished() {}
  // The first results exist.
  virtual void FirstResults() {}

  // ---- Changes of a result set (to one registered result window) ----
  // A slot reference is a slot index, or a view's reference (NodeRef::kViewRef + view).

  // A directory was opened: the other windows follow.
  virtual void DirectoryOpened(ListenerId /*window*/, uint32_t /*slot_ref*/, uint32_t /*number*/) {}
  // A node's check box changed (and with it those below and above it).
  virtual void CheckChanged(ListenerId /*window*/, uint32_t /*slot_ref*/, uint32_t /*number*/) {}
  virtual void NodeRenamed(ListenerId /*window*/, uint32_t /*slot_ref*/, uint32_t /*number*/) {}
  virtual void ThumbnailReady(ListenerId /*window*/, uint32_t /*slot_ref*/, uint32_t /*number*/) {}
  // Every slot was replaced; `slot` is the one to show.
  virtual void ResultsRebuilt(ListenerId /*window*/, uint32_t /*slot*/) {}
  // A slot was appended; the carved slot when the whole set was reset.
  virtual void SlotAdded(ListenerId /*window*/, uint32_t /*slot*/) {}
  virtual void CarvedFileAdded(ListenerId /*window*/) {}
  // The display mode (a DisplayMode of the result set) changed.
  virtual void DisplayModeChanged(ListenerId /*window*/, int32_t /*mode*/) {}
  // The filter matched; `last_slot` is the last matching slot.
  virtual void FilterReady(ListenerId /*window*/, uint32_t /*last_slot*/) {}
};

// The process-wide host; before one is installed a default that answers with the first
// button and ignores events stands in.
Host& CurrentHost();
void InstallHost(Host* host);

}  // namespace salvor
