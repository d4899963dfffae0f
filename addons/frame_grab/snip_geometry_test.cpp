// Pure tables of the tool's geometry: helpers, sampling, growth rule and the
// placement rules of the tool bar, picker, size tip and magnifier.
#include <gtest/gtest.h>

#include "frame_grab/snip_amplifier.h"
#include "frame_grab/snip_draw_path.h"
#include "frame_grab/snip_geometry.h"
#include "frame_grab/snip_text_view.h"
#include "frame_grab/snip_view.h"

TEST(SnipUtil, HelpersFollowTheRectangleRules) {
  EXPECT_EQ(SnipUtil::pointDistance({0, 0}, {3, 4}), 25);
  EXPECT_EQ(SnipUtil::uniformRect(NSRect(10, 10, -4, 6)), NSRect(6, 10, 4, 6));
  EXPECT_EQ(SnipUtil::uniformRect(NSRect(10, 10, 4, -6)), NSRect(10, 4, 4, 6));
  EXPECT_EQ(SnipUtil::cgWindowRectToScreenRect(NSRect(0, 0, 100, 50), 900), NSRect(0, 850, 100, 50));
  EXPECT_EQ(SnipUtil::rectToZero(NSRect(5, 6, 7, 8)), NSRect(0, 0, 7, 8));
  // Minimum edges in, maximum edges out.
  EXPECT_TRUE(SnipUtil::isPointInRect({0, 0}, NSRect(0, 0, 10, 10)));
  EXPECT_FALSE(SnipUtil::isPointInRect({10, 5}, NSRect(0, 0, 10, 10)));
  EXPECT_FALSE(SnipUtil::isPointInRect({5, 10}, NSRect(0, 0, 10, 10)));
  EXPECT_EQ(NSIntegralRect(NSRect(0.5, 0.2, 4.1, 4.9)), NSRect(0, 0, 5, 6));
}

TEST(SnipUtil, QtBoundaryConvertsOnce) {
  NSRect frame(1000, -100, 800, 600);  // a screen right of and below the primary's top
  QRectF q = toQtLocal(NSRect(1010, 400, 30, 20), frame);
  EXPECT_EQ(q, QRectF(10, 80, 30, 20));
  EXPECT_EQ(fromQtLocal(q, frame), NSRect(1010, 400, 30, 20));
  EXPECT_EQ(fromQtLocal(toQtLocal(NSPoint{1001, -99}, frame), frame), (NSPoint{1001, -99}));
}

TEST(DrawPath, SamplingTakesEveryFifthPointAndTheLast) {
  struct Case {
    size_t n;
    std::vector<size_t> want;
  } cases[] = {{0, {}}, {1, {0}}, {6, {0, 5}}, {7, {0, 5, 6}}, {11, {0, 5, 10}}, {12, {0, 5, 10, 11}}};
  for (const auto& c : cases) EXPECT_EQ(snipSampleIndices(c.n), c.want) << c.n;
}

TEST(TextBox, GrowthRuleKeepsTheThreeCases) {
  // A new box is 120 wide: a text measured over 108 (t > 110) makes it 140.
  EXPECT_EQ(NSTextView_Snip::grownWidth(100, 120), 120);
  EXPECT_EQ(NSTextView_Snip::grownWidth(109, 120), 140);
  EXPECT_EQ(NSTextView_Snip::grownWidth(129, 140), 160);
  // Pasting a text 300 wide: w + 20 at once.
  EXPECT_EQ(NSTextView_Snip::grownWidth(300, 120), 320);
  // Narrowing by 20 while wider than 100 and more than 30 narrower.
  EXPECT_EQ(NSTextView_Snip::grownWidth(150, 200), 180);
  EXPECT_EQ(NSTextView_Snip::grownWidth(100, 200), 200);
  EXPECT_EQ(NSTextView_Snip::grownWidth(60, 320), 320);
}

TEST(Placement, ToolBarPickerAndTip) {
  // Bottom edge 94: bar inside the selection, picker above the bar.
  NSRect low(600, 94, 300, 200);
  EXPECT_EQ(SnipView::toolkitFrame(low), NSRect(394, 104, 506, 42));
  EXPECT_EQ(SnipView::colorSelectFrame(low), NSRect(394, 152, 280, 36));
  NSRect high(600, 95, 300, 200);
  EXPECT_EQ(SnipView::toolkitFrame(high), NSRect(394, 43, 506, 42));
  EXPECT_EQ(SnipView::colorSelectFrame(high), NSRect(394, 1, 280, 36));
  // Right edge at 506 or less: the bar starts at 0.
  EXPECT_EQ(SnipView::toolkitFrame(NSRect(100, 300, 406, 50)).x(), 0);
  EXPECT_EQ(SnipView::toolkitFrame(NSRect(100, 300, 300, 50)).x(), 0);
  EXPECT_EQ(SnipView::tipText(NSRect(0, 0, 100.9, 50.2)), "100X50");
  NSRect w(0, 0, 1000, 700);
  EXPECT_EQ(SnipView::tipFrame({500, 300}, w), NSRect(500, 300, 100, 25));
  EXPECT_EQ(SnipView::tipFrame({990, 690}, w), NSRect(890, 664, 100, 25));
  EXPECT_EQ(SnipView::tipFrame({50, 10}, NSRect(100, 50, 500, 500)), NSRect(100, 50, 100, 25));
  EXPECT_EQ(SnipView::pointRect(0, NSRect(10, 20, 100, 50)), NSRect(5, 65, 10, 10));
  EXPECT_EQ(SnipView::pointRect(7, NSRect(10, 20, 100, 50)), NSRect(105, 15, 10, 10));
  EXPECT_EQ(SnipView::pointRect(9, NSRect(10, 20, 100, 50)), NSRect(-5, -5, 10, 10));
}

TEST(Placement, Magnifier) {
  NSRect screen(0, 0, 1000, 700);
  // 100 from the right edge: left of the pointer; 130: right of it.
  EXPECT_EQ(AmplifierView::placement({900, 400}, screen).x, 776);
  EXPECT_EQ(AmplifierView::placement({870, 400}, screen).x, 874);
  EXPECT_EQ(AmplifierView::placement({500, 100}, screen).y, 105);
  EXPECT_EQ(AmplifierView::placement({500, 200}, screen).y, 54);
  // A screen above the primary: the test is against 0, so it stays below.
  EXPECT_EQ(AmplifierView::placement({500, 710}, NSRect(0, 700, 1000, 700)).y, 564);
  EXPECT_EQ(AmplifierView::coordinateText({100.7, -3.6}), QString::fromUtf8("坐标: (100,-3)"));
  EXPECT_EQ(AmplifierView::colorText(QColor::fromRgbF(1.0f, 0.5f, 0.0f)), "RGB: #FF7F00");
  EXPECT_EQ(AmplifierView::colorText(std::nullopt), "RGB: #000000");
}
