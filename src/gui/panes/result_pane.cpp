#include "gui/panes/result_pane.h"

namespace salvor::gui {

ResultPane::ResultPane(ResultSet& results, int32_t mode, QWidget* parent)
    : QWidget(parent), results_(results), mode_(mode) {}

ResultPane::~ResultPane() = default;

void ResultPane::SetListStyle(ListStyle style) {
  style_ = style;
}

void ResultPane::SetControlsEnabled(bool enabled) {
  setEnabled(enabled);
}

void ResultPane::OnResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) {
  (void)message;
  (void)wparam;
  (void)lparam;
}

}  // namespace salvor::gui
