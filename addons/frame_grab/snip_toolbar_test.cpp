// Press sequences of the tool bar and the picker: highlighted images and the
// tags their handlers receive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "frame_grab/snip_tool_bar.h"

namespace {
// Sends a left-button press at a point local to the widget (5, 5 by default, inside every button)
// with a matching global position. sendEvent delivers it synchronously, so the checks can follow
// the call directly.
void press(QWidget* w, QPoint at = {5, 5}) {
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
}  // namespace

TEST(ToolContainer, ImageSwitchAndHandlerTags) {
  ToolContainer bar;
  std::vector<long> tags;
  bar.toolClick = [&](long t) { tags.push_back(t); };
  // The layout table, whatever frame the bar gets.
  bar.setGeometry(0, 0, 1000, 300);
  EXPECT_EQ(bar.lineButton->geometry(), QRect(94, 0, 42, 42));
  EXPECT_EQ(bar.arrowButton->geometry(), QRect(136, 0, 42, 42));
  EXPECT_EQ(bar.cutButton->geometry(), QRect(314, 0, 2, 42));
  EXPECT_EQ(bar.okButton->geometry(), QRect(450, 0, 42, 42));
  press(bar.undoButton);
  EXPECT_EQ(bar.undoButton->imageName(), "undo_hover.png");
  press(bar.rectButton);
  EXPECT_EQ(bar.rectButton->imageName(), "rect_hover.png");
  EXPECT_EQ(bar.undoButton->imageName(), "undo_default.png");
  press(bar.rectButton);
  EXPECT_EQ(bar.rectButton->imageName(), "rect_hover.png");
  press(bar.exportButton);
  EXPECT_EQ(bar.exportButton->imageName(), "save_hover.png");
  EXPECT_EQ(bar.rectButton->imageName(), "rect_default.png");
  press(bar.cancelButton);
  press(bar.okButton);
  EXPECT_EQ(bar.exportButton->imageName(), "save_hover.png");
  press(bar.lineButton);
  press(bar.arrowButton);
  EXPECT_EQ(tags, (std::vector<long>{11, 3, 3, 2, 0, 1, 6, 5}));
  // The separator and the gaps: no handler, no image change, the press consumed.
  tags.clear();
  // The separator is 2 points wide at x 314. Pressing it must report no tag and change no image.
  press(bar.cutButton);
  QMouseEvent gap(QEvent::MouseButtonPress, QPointF(308, 20), QPointF(308, 20), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  // A constructed event starts out accepted. Clearing the flag first means the later check shows
  // that the bar itself accepted the press on the gap at x 308.
  gap.setAccepted(false);
  QApplication::sendEvent(&bar, &gap);
  EXPECT_TRUE(gap.isAccepted());
  EXPECT_TRUE(tags.empty());
  // The arrow image is still the one left by the last real press, before the separator and the
  // gap.
  EXPECT_EQ(bar.arrowButton->imageName(), "arrow_hover.png");
  bar.setButtonToolTips();
  EXPECT_EQ(bar.undoButton->toolTip(), QString::fromUtf8("撤销(command+z)"));
  EXPECT_TRUE(bar.cutButton->toolTip().isEmpty());
}

// Both selections start at 9, which is above every picker tag (0 to 8), so nothing is picked yet.
// The colour group and the size group each keep their own highlight.
TEST(ColorPicker, GroupsKeepTheirOwnHighlight) {
  ColorPicker picker;
  std::vector<long> tags;
  picker.toolClick = [&](long t) { tags.push_back(t); };
  EXPECT_EQ(picker.Selcolor, 9);
  EXPECT_EQ(picker.Selsize, 9);
  press(picker.BlueButton);
  EXPECT_EQ(picker.BlueButton->imageName(), "select_blue_on.png");
  for (auto* b : {picker.SmallButton, picker.NormalButton, picker.BigButton}) {
    EXPECT_FALSE(b->imageName().endsWith("_on.png"));
  }
  // A reset picks the normal size and red, and clears blue. The tags recorded so far are blue 4,
  // big 2, green 5, gray 8 and white 7.
  picker.ResetSelectStauts();
  EXPECT_EQ(picker.NormalButton->imageName(), "select_normal_on.png");
  EXPECT_EQ(picker.RedButton->imageName(), "select_red_on.png");
  EXPECT_EQ(picker.BlueButton->imageName(), "select_blue.png");
  EXPECT_TRUE(picker.NormalTextButton->bSelect);
  press(picker.BigButton);
  press(picker.GreenButton);
  EXPECT_EQ(picker.BigButton->imageName(), "select_big_on.png");
  EXPECT_EQ(picker.GreenButton->imageName(), "select_green_on.png");
  EXPECT_EQ(picker.NormalButton->imageName(), "select_normal.png");
  press(picker.GrayButton);
  press(picker.WhiteButton);
  EXPECT_EQ(tags, (std::vector<long>{4, 2, 5, 8, 7}));
  // The last two colour buttons sit 26 points apart.
  EXPECT_EQ(picker.GrayButton->geometry().x(), 222);
  EXPECT_EQ(picker.WhiteButton->geometry().x(), 248);
  // Text mode: labels replace the size buttons; a second press turns a label off.
  tags.clear();
  // In text mode, a label press sets Selsize to the big tag, 2. A second press on the same label
  // deselects it but still reports 2.
  picker.ShowTextTools(true);
  EXPECT_TRUE(picker.BigTextButton->isVisibleTo(&picker));
  EXPECT_FALSE(picker.BigButton->isVisibleTo(&picker));
  press(picker.BigTextButton);
  EXPECT_TRUE(picker.BigTextButton->bSelect);
  EXPECT_FALSE(picker.NormalTextButton->bSelect);
  EXPECT_EQ(picker.Selsize, 2);
  press(picker.BigTextButton);
  EXPECT_FALSE(picker.BigTextButton->bSelect);
  EXPECT_EQ(tags, (std::vector<long>{2, 2}));
  // A press between the controls is not the picker's: it goes on to the window.
  QMouseEvent gap(QEvent::MouseButtonPress, QPointF(115, 18), QPointF(115, 18), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(&picker, &gap);
  EXPECT_FALSE(gap.isAccepted());
}
