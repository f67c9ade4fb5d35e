#include "gui/panes/result_pane.h"

#include <gtest/gtest.h>

namespace salvor::gui {
namespace {

TEST(ResultPaneTest, SwitchesListStyle) {
  ResultSet results;
  ResultPane pane(results, -2);
  EXPECT_EQ(pane.GetListStyle(), ListStyle::Thumbnails);
  pane.SetListStyle(ListStyle::Details);
  EXPECT_EQ(pane.GetListStyle(), ListStyle::Details);
}

}  // namespace
}  // namespace salvor::gui
