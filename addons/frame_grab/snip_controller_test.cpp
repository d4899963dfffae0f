// The capture controller on the offscreen platform: the selection state
// machine, hover and hand-over, handles, annotation and undo, OK and save.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "test/session_fixture.h"

// Tests the capture controller on SessionFixture's two offscreen screens: a 1000 x 700 primary at
// the origin and an 800 x 600 screen at (1000, 100). Both are in global points with y up, so a
// snapshot row is the screen's top minus y (700 - y on the primary). The fixture's move, down,
// drag, up, select and tool helpers feed input to controller c(i). settle and QTest::qWaitFor give
// queued events time to run, and calls and last record the result callback. uniqueColour(screen,
// x, y) is the snapshot pixel expected at a local column and row, and the mosaic, clipboard and
// magnifier checks compare against it.
TEST(Controller, OneWindowControllerAndViewPerScreenInOrder) {
  SessionFixture f;
  ASSERT_EQ(f.manager.windowControllerArray.size(), 2u);
  // The second screen's frame starts 100 points above the primary's bottom, which later checks
  // rely on.
  EXPECT_EQ(f.c(0)->windowFrame(), NSRect(0, 0, 1000, 700));
  EXPECT_EQ(f.c(1)->windowFrame(), NSRect(1000, 100, 800, 600));
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateHover);
  EXPECT_TRUE(f.c(0)->snipView);
  EXPECT_TRUE(f.c(1)->window()->isVisible());
}

TEST(Controller, MouseSequencesWalkTheStates) {
  SessionFixture f;
  f.move(0, {300, 300});
  f.down(0, {300, 300});
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStatePressed);
  f.drag(0, {400, 250});
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateDragging);
  // A drawn rectangle includes both end points, with its origin at the lower y. x 300 to 400 gives
  // a width of 101, and y 250 to 300 gives a height of 51.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(300, 250, 101, 51));
  f.up(0, {400, 250});
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateSelected);
  f.settle();
  EXPECT_TRUE(f.c(0)->snipView->toolContainer->isVisibleTo(f.c(0)->snipView));
  // Over the screen's edge the selection is clipped to the screen.
  f.down(0, {350, 275});
  f.drag(0, {350 + 2000, 275});
  // The press at (350, 275) lay inside the selection, so the drag moves it. Pushed 2000 points
  // right, it stops with its right side on the screen's edge: 1000 - 101 = 899.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(899, 250, 101, 51));
  f.up(0, {350 + 2000, 275});
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateSelected);
}

TEST(Controller, HoverChoosesTheFrontLayerZeroWindowElseTheSmallestRaised) {
  SessionFixture f;
  auto& list = SnipComman::sharedInstance().arrayRect;
  list = {{NSRect(150, 150, 50, 50), 20}, {NSRect(100, 100, 300, 300), 0}, {NSRect(0, 0, 1000, 40), 20},
          {NSRect(0, 0, 1000, 700), -2147483628}, {NSRect(500, 0, 100, 30), 3}};
  f.move(0, {160, 160});
  // Both the layer 20 square and the layer 0 window contain (160, 160); layer 0 wins although it
  // is larger.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(100, 100, 300, 300));
  f.move(0, {550, 10});
  // No layer 0 window contains (550, 10). Of the raised windows, 100 x 30 is smaller than 1000 x
  // 40, and the desktop's layer is not counted as raised.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(500, 0, 100, 30));
  f.move(0, {800, 600});  // only the desktop: the whole screen
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(0, 0, 1000, 700));
  // A click without a drag selects the hovered window, grown to 3 x 3.
  list = {{NSRect(700, 500, 2, 1), 0}};
  f.move(0, {700, 500});
  f.down(0, {700, 500});
  f.up(0, {700, 500});
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateSelected);
  // A 2 x 1 window grows from its origin to the 3 x 3 minimum.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(700, 500, 3, 3));
}

TEST(Controller, APurelyHorizontalDragKeepsTheHoveredWindow) {
  SessionFixture f;
  SnipComman::sharedInstance().arrayRect = {{NSRect(100, 100, 300, 300), 0}};
  f.move(0, {160, 160});
  f.down(0, {160, 160});
  f.drag(0, {360, 160});
  // With no vertical movement the hovered window stays selected.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(100, 100, 300, 300));
  f.drag(0, {360, 161});
  // One point of vertical movement turns the drag into a drawn rectangle: 160 to 360 by 160 to 161
  // gives 201 x 2.
  EXPECT_EQ(f.c(0)->captureWindowRect, NSRect(160, 160, 201, 2));
}

TEST(Controller, TheScreenThePointerEntersTakesOverTheHover) {
  SessionFixture f;
  f.move(0, {500, 350});
  f.settle();
  f.move(0, {1200, 300});  // the first screen sees the pointer leave
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.c(1)->snipView->drawingRect == NSRect(0, 0, 800, 600); }, 2000));
  // The hover takes the whole second screen. It is global here but local (0, 0, 800, 600) in the
  // view's drawingRect.
  EXPECT_EQ(f.c(1)->captureWindowRect, NSRect(1000, 100, 800, 600));
  EXPECT_EQ(f.c(1)->snipView->drawingRect, NSRect(0, 0, 800, 600));
  // A controller that is not hovering does not take over.
  f.select(1, {1100, 200}, {1300, 400});
  NSRect kept = f.c(1)->captureWindowRect;
  f.move(0, {1500, 500});
  f.settle();
  // The move onto screen 1 is ignored there because that controller is already Selected.
  EXPECT_EQ(f.c(1)->captureWindowRect, kept);
}

TEST(Controller, HandleHitTest) {
  SessionFixture f;
  auto* c = f.c(0);
  c->captureWindowRect = NSRect(100, 100, 200, 100);
  struct Case {
    NSPoint p;
    SnipDragDirection want;
  } cases[] = {
      {{150, 150}, SnipDragMove},       {{100, 200}, SnipDragTopLeft},    {{200, 205}, SnipDragTop},
      {{305, 200}, SnipDragTopRight},   {{95, 150}, SnipDragLeft},        {{300, 150}, SnipDragRight},
      {{100, 100}, SnipDragBottomLeft}, {{200, 96}, SnipDragBottom},      {{300, 100}, SnipDragBottomRight},
      {{108, 108}, SnipDragMove},       {{107, 150}, SnipDragLeft},       {{120, 195}, SnipDragNone},
      {{92, 200}, SnipDragNone},  // exactly 8 points: squared distance 64 is not taken
      {{93, 200}, SnipDragTopLeft},     {{50, 50}, SnipDragNone},
  };
  // Handles are the four corners and the four edge midpoints, hit at a distance under 8; (93, 200)
  // is 7 from the top-left corner. Only points 8 or more inside every edge move the selection:
  // (108, 108) moves, while (120, 195) is 5 below the top and far from any handle, so it hits
  // nothing.
  for (const auto& k : cases) EXPECT_EQ(c->dragDirectionFromPoint(k.p), k.want) << k.p.x << "," << k.p.y;
  // A selection 16 points wide or less moves from inside and is resized only from outside.
  c->captureWindowRect = NSRect(100, 100, 16, 100);
  EXPECT_EQ(c->dragDirectionFromPoint({101, 101}), SnipDragMove);
  EXPECT_EQ(c->dragDirectionFromPoint({95, 150}), SnipDragLeft);
}

TEST(Controller, ResizeFlipsAcrossTheOppositeCornerAndMovesStopAtTheEdge) {
  SessionFixture f;
  f.select(0, {100, 300}, {300, 100});  // (100, 100, 201, 201)
  auto* c = f.c(0);
  ASSERT_EQ(c->captureWindowRect, NSRect(100, 100, 201, 201));
  // The top-left handle dragged below and right of the bottom-right corner.
  f.down(0, {100, 301});
  EXPECT_EQ(c->dragDirection, SnipDragTopLeft);
  f.drag(0, {400, 50});
  // dragWindowRect keeps signed sizes. From (400, 100), a width of -99 and a height of -50 reach
  // the fixed corner x 301 and the pointer's y 50.
  EXPECT_EQ(c->dragWindowRect, NSRect(400, 100, -99, -50));
  // The selection is the normalised form of that rectangle.
  EXPECT_EQ(c->captureWindowRect, NSRect(301, 50, 99, 50));
  f.up(0, {400, 50});
  // Per direction, one 10-point drag each.
  c->captureWindowRect = NSRect(100, 100, 200, 100);
  f.down(0, {300, 150});
  EXPECT_EQ(c->dragDirection, SnipDragRight);
  f.drag(0, {310, 160});
  // The right handle changes only the width; the pointer's 10-point rise is ignored.
  EXPECT_EQ(c->captureWindowRect, NSRect(100, 100, 210, 100));
  f.up(0, {310, 160});
  f.down(0, {200, 200});
  EXPECT_EQ(c->dragDirection, SnipDragTop);
  f.drag(0, {210, 210});
  // The top handle at the top edge's midpoint changes only the height.
  EXPECT_EQ(c->captureWindowRect, NSRect(100, 100, 210, 110));
  f.up(0, {210, 210});
  f.down(0, {100, 100});
  EXPECT_EQ(c->dragDirection, SnipDragBottomLeft);
  f.drag(0, {110, 90});
  // The bottom-left handle keeps the right edge at 310 and the top at 210: x 110 gives a width of
  // 200, and y 90 gives a height of 120.
  EXPECT_EQ(c->captureWindowRect, NSRect(110, 90, 200, 120));
  f.up(0, {110, 90});
  // Moving against the left edge: stopped there; the grab point keeps its place.
  f.down(0, {200, 150});
  EXPECT_EQ(c->dragDirection, SnipDragMove);
  f.drag(0, {50, 150});
  EXPECT_EQ(c->captureWindowRect, NSRect(0, 90, 200, 120));
  f.drag(0, {60, 150});  // still left of where the rectangle was grabbed
  // The grab offset is 200 - 110 = 90, so x is the pointer's x minus 90, held at 0 or more.
  // Pointer x 50 and 60 both give 0, and 100 gives 10.
  EXPECT_EQ(c->captureWindowRect, NSRect(0, 90, 200, 120));
  f.drag(0, {100, 150});
  EXPECT_EQ(c->captureWindowRect, NSRect(10, 90, 200, 120));
  f.up(0, {100, 150});
}

TEST(Controller, HandlesOnlyInSelected) {
  SessionFixture f;
  f.move(0, {100, 100});
  f.down(0, {100, 100});
  f.drag(0, {300, 300});
  auto* v = f.c(0)->snipView.data();
  EXPECT_TRUE(QTest::qWaitFor([&] { return v->drawingRect == NSRect(100, 100, 201, 201); }, 2000));
  // The handle centre (100, 300) in global points lies in widget row 700 - 300 = 400. The test
  // reads white there as a drawn handle.
  auto handlePixel = [&] { return v->grab().toImage().pixel(100, 700 - 300); };  // top-left handle centre
  // While the drag is still going, no handle is drawn.
  EXPECT_NE(handlePixel(), qRgb(255, 255, 255));
  f.up(0, {300, 300});
  EXPECT_EQ(handlePixel(), qRgb(255, 255, 255));
  f.tool(0, SnipToolTagRect);
  // Choosing a drawing tool hides the handles again.
  EXPECT_NE(handlePixel(), qRgb(255, 255, 255));
}

TEST(Controller, MosaicSourceIsTheSnapshotNeverTheToolBar) {
  SessionFixture f;
  f.select(0, {200, 400}, {600, 60});  // bottom at 60: the bar lies inside the selection
  auto* v = f.c(0)->snipView.data();
  ASSERT_TRUE(v->toolContainer->isVisibleTo(v));
  f.tool(0, SnipToolTagMosaic);
  ASSERT_TRUE(v->shapeLayer);
  QImage m = v->shapeLayer->image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(m.size(), QSize(401, 341));
  // Every 8 x 8 cell is uniform inside (the blur touches only its edge pixels)
  // and holds the average of the snapshot under it.
  for (int cy = 0; cy + 8 <= m.height(); cy += 8) {
    for (int cx = 0; cx + 8 <= m.width(); cx += 8) {
      QRgb inner = m.pixel(cx + 1, cy + 1);
      for (int y = cy + 1; y < cy + 7; y++)
        for (int x = cx + 1; x < cx + 7; x++) ASSERT_EQ(m.pixel(x, y), inner) << cx << "," << cy;
      ASSERT_NE(inner, qRgb(39, 62, 82));
      int sumG = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) sumG += qGreen(uniqueColour(0, 200 + cx + x, 700 - 401 + cy + y));
      // A tolerance of 1 allows for rounding in the average.
      ASSERT_NEAR(qGreen(inner), sumG / 64, 1);
    }
  }
}

namespace {
// Returns a null image when the clipboard holds no PNG.
QImage clipboardImage() {
  const QMimeData* m = QGuiApplication::clipboard()->mimeData();
  if (!m || !m->hasFormat("image/png")) return {};
  return QImage::fromData(m->data("image/png"), "PNG").convertToFormat(QImage::Format_ARGB32);
}
}  // namespace

TEST(Controller, OkPutsTheSelectionWithItsAnnotationsOnTheClipboard) {
  SessionFixture f;
  // Emptied first, so an image left over from an earlier test cannot pass.
  QGuiApplication::clipboard()->clear();
  f.select(0, {200, 400}, {600, 60});  // (200, 60, 401, 341), bar inside
  f.tool(0, SnipToolTagRect);
  f.down(0, {300, 300});
  f.drag(0, {350, 250});
  f.drag(0, {400, 200});
  f.up(0, {400, 200});
  // OK ends the session and reports true once.
  f.tool(0, SnipToolTagOK);
  EXPECT_TRUE(QTest::qWaitFor([] { return SessionFixture::calls == 1; }, 2000));
  EXPECT_TRUE(SessionFixture::last);
  QImage png = clipboardImage();
  // The grab: integral, inset by 2 -> (202, 62, 397, 337); its top row is 700 - 399 = 301.
  ASSERT_EQ(png.size(), QSize(397, 337));
  const QColor red = QColor(0xFB, 0x41, 0x00);
  int annotation = 0;
  for (int y = 0; y < png.height(); y++) {
    for (int x = 0; x < png.width(); x++) {
      // Any pixel equal to the snapshot at the grab's offset is untouched: column 202 + x, row 301
      // + y.
      QRgb want = uniqueColour(0, 202 + x, 301 + y);
      QRgb got = png.pixel(x, y);
      if (got == want) continue;
      // Only the rectangle's stroke (edges at x 300 and 400, y 200 and 300, 3 wide) differs.
      double gx = 202 + x + 0.5, gy = 700 - (301 + y + 0.5);
      bool onEdge = ((std::abs(gx - 300) < 2.5 || std::abs(gx - 400) < 2.5) && gy > 197 && gy < 303) ||
                    ((std::abs(gy - 300) < 2.5 || std::abs(gy - 200) < 2.5) && gx > 297 && gx < 403);
      ASSERT_TRUE(onEdge) << "pixel " << x << "," << y;
      annotation++;
    }
  }
  // Four 100-point edges, each at least two pixels deep, give more than 800 changed pixels.
  EXPECT_GT(annotation, 4 * 100 * 2);
  // Pixel (98, 99) has its centre at global (300.5, 299.5), on the stroke's corner, and must be
  // exactly the red.
  EXPECT_EQ(png.pixelColor(300 - 202, 301 + 50 - 301 + 49).rgb() & 0xFFFFFF, red.rgb() & 0xFFFFFF);
}

TEST(Controller, GrabRectangleRules) {
  SessionFixture f;
  auto* c = f.c(0);
  c->captureWindowRect = NSRect(10, 10, 5, 5);
  // The rectangle is inset by 2 on each side: x 12 with width 1. Its top of 15 becomes 13, so the
  // row is 700 - 13 = 687.
  EXPECT_EQ(c->grabRect(), NSRect(12, 700 - 13, 1, 1));
  c->captureWindowRect = NSRect(10, 10, 4, 40);
  // At 4 points wide nothing is inset, not even along the 40-point height. The top of 10 + 40 = 50
  // gives row 650.
  EXPECT_EQ(c->grabRect(), NSRect(10, 700 - 50, 4, 40));
  c->captureWindowRect = NSRect(-50.5, 650.2, 100, 100);  // over the edge: clipped
  // The bounds round outward to -51 to 50 and 650 to 751. They are clipped to 0 to 50 and 650 to
  // 700, then inset by 2: x 2, top 698 (row 2), 46 x 46.
  EXPECT_EQ(c->grabRect(), NSRect(2, 2, 46, 46));
}

TEST(Controller, TwoScreensAndReturnGiveOneResult) {
  SessionFixture f;
  f.select(1, {1100, 300}, {1300, 500});
  SnipNotificationCenter::defaultCenter().post(kNotifyEnterKeyDown);
  SnipNotificationCenter::defaultCenter().post(kNotifyEnterKeyDown);
  EXPECT_TRUE(QTest::qWaitFor([] { return SessionFixture::calls == 1; }, 2000));
  // Time is left for a second result to arrive; none must come.
  f.settle(60);
  EXPECT_EQ(SessionFixture::calls, 1);
  EXPECT_TRUE(SessionFixture::last);
  // The selection is 201 x 201 on screen 1, and the inset of 2 per side gives 197.
  EXPECT_EQ(clipboardImage().size(), QSize(197, 197));
  EXPECT_FALSE(f.manager.isWorking);
}

TEST(Controller, StyleTable) {
  SessionFixture f;
  f.select(0, {100, 400}, {500, 200});
  auto* c = f.c(0);
  f.tool(0, SnipToolTagPen);
  // Pen defaults: width 3 and font size 18.
  EXPECT_EQ(c->drawPathInfo->lineWidth, 3);
  EXPECT_EQ(c->drawPathInfo->fontSize, 18);
  c->onPickerClick(SnipPickerTagSmall);
  EXPECT_EQ(c->drawPathInfo->lineWidth, 1);
  EXPECT_EQ(c->drawPathInfo->fontSize, 12);
  c->onPickerClick(SnipPickerTagBlue);
  // A colour choice leaves the chosen size in place.
  EXPECT_EQ(c->drawPathInfo->color->rgb() & 0xFFFFFF, 0x24C3FFu);
  EXPECT_EQ(c->drawPathInfo->lineWidth, 1);
  c->onPickerClick(SnipPickerTagBig);
  EXPECT_EQ(c->drawPathInfo->lineWidth, 6);
  EXPECT_EQ(c->drawPathInfo->fontSize, 24);
  c->onPickerClick(SnipPickerTagGray);
  EXPECT_EQ(c->drawPathInfo->color->rgb() & 0xFFFFFF, 0xA4A8ABu);
  f.tool(0, SnipToolTagArrow);
  // Choosing another tool resets the size and the colour to the defaults.
  EXPECT_EQ(c->drawPathInfo->lineWidth, 3);
  EXPECT_EQ(c->drawPathInfo->fontSize, 18);
  EXPECT_EQ(c->drawPathInfo->color->rgb() & 0xFFFFFF, 0xFB4100u);
  // The picker's highlight follows: normal and red again.
  EXPECT_EQ(c->snipView->colorPicker->Selsize, 1);
  EXPECT_EQ(c->snipView->colorPicker->Selcolor, 3);
}

TEST(Controller, TextClicksAlternateAndUndoKeepsListsInStep) {
  SessionFixture f;
  f.select(0, {100, 500}, {700, 100});
  auto* c = f.c(0);
  auto* v = c->snipView.data();
  f.tool(0, SnipToolTagText);
  auto click = [&](NSPoint p) {
    f.down(0, p);
    f.up(0, p);
  };
  click({200, 400});
  ASSERT_EQ(v->txArray.size(), 1u);
  // The box's top is at the click's y, 400, and it is 28 high, so its origin is at y 372.
  EXPECT_EQ(v->frameOf(v->txArray[0]), NSRect(200, 372, 120, 28));
  v->txArray[0]->insertPlainText("one");
  click({200, 300});  // ends the editing only
  EXPECT_EQ(v->txArray.size(), 1u);
  EXPECT_FALSE(v->txArray[0]->isEditable());
  // With no box being edited, the same click now makes a second box.
  click({200, 300});
  ASSERT_EQ(v->txArray.size(), 2u);
  v->txArray[1]->insertPlainText("two");
  // Undo while a box is edited takes nothing.
  SnipNotificationCenter::defaultCenter().post(kNotifyUndoKeyDown);
  // drawTypeArr holds one entry per box, so both lists still agree.
  EXPECT_EQ(v->txArray.size(), 2u);
  EXPECT_EQ(c->drawTypeArr.size(), 2u);
  click({400, 300});  // commits "two"
  click({400, 200});  // a new, empty box
  ASSERT_EQ(v->txArray.size(), 3u);
  click({500, 200});  // commits it: the empty box is discarded, its entry stays
  EXPECT_EQ(v->txArray.size(), 2u);
  // The discarded box leaves drawTypeArr one entry ahead of txArray.
  EXPECT_EQ(c->drawTypeArr.size(), 3u);
  // One undo removes one box: the stale entry goes on the way.
  SnipNotificationCenter::defaultCenter().post(kNotifyUndoKeyDown);
  EXPECT_EQ(v->txArray.size(), 1u);
  // The stale entry and the "two" box both go, so the lists are back in step.
  EXPECT_EQ(c->drawTypeArr.size(), 1u);
  EXPECT_EQ(c->drawType, SnipDrawTypeNone);
  // After an undo nothing is drawn until a tool is chosen again.
  click({300, 250});
  EXPECT_EQ(v->txArray.size(), 1u);
  f.tool(0, SnipToolTagLine);
  f.down(0, {150, 150});
  f.drag(0, {250, 250});
  f.up(0, {250, 250});
  // The line is stored in pathView rather than txArray.
  ASSERT_EQ(v->pathView->rectArray.size(), 1u);
  EXPECT_EQ(c->drawTypeArr.back(), SnipDrawTypeLine);
  SnipNotificationCenter::defaultCenter().post(kNotifyUndoKeyDown);
  // The undo takes the line and leaves the remaining text box.
  EXPECT_TRUE(v->pathView->rectArray.empty());
  EXPECT_EQ(v->txArray.size(), 1u);
}

TEST(Controller, EscapeRightClickAndExitEndWithFalse) {
  for (int way = 0; way < 2; way++) {
    SessionFixture f;
    if (way == 0) {
      SnipNotificationCenter::defaultCenter().post(kNotifyExitCapture);
    } else {
      f.select(0, {100, 400}, {500, 200});
      f.tool(0, SnipToolTagExit);
    }
    // Each way reports exactly once, with false.
    EXPECT_EQ(SessionFixture::calls, 1);
    EXPECT_FALSE(SessionFixture::last);
    EXPECT_FALSE(f.manager.isWorking);
  }
}

TEST(Controller, ScreenChangesEndTheSessionWithFalse) {
  SessionFixture f;
  // A screen change ends the session at once and reports false.
  f.manager.screenChanged();
  EXPECT_EQ(SessionFixture::calls, 1);
  EXPECT_FALSE(SessionFixture::last);
  // A later ending finds nothing to release and reports nothing.
  f.manager.TerminationCapture();
  EXPECT_EQ(SessionFixture::calls, 1);
}

TEST(Controller, MagnifierSamplesThePixelUnderThePointerOnItsOwnScreen) {
  SessionFixture f;
  // The second screen is 600 high and sits 100 above the primary's bottom:
  // the primary's height would map the pointer to another row.
  f.move(1, {1200.5, 300.5});
  f.move(1, {1200.5, 300.5});
  auto* amp = f.c(1)->amplifierView.data();
  ASSERT_TRUE(amp);
  ASSERT_TRUE(QTest::qWaitFor([&] { return amp->ptColor.has_value(); }, 2000));
  // Screen 1's top is 100 + 600 = 700. The pointer maps to local column 1200.5 - 1000, or 200, and
  // row 700 - 300.5, or 399.
  EXPECT_EQ(amp->ptColor->rgb(), uniqueColour(1, 200, 399));
  // paintEvent stretches this 24 x 18 crop into its 118 x 88 area.
  EXPECT_EQ(amp->drawImg.size(), QSize(24, 18));
  EXPECT_EQ(amp->size(), QSize(120, 120));
}

TEST(Controller, EscAndReturnStayInAnEditedTextBox) {
  SessionFixture f;
  f.select(0, {100, 500}, {700, 100});
  f.tool(0, SnipToolTagText);
  f.down(0, {200, 400});
  f.up(0, {200, 400});
  auto* v = f.c(0)->snipView.data();
  ASSERT_EQ(v->txArray.size(), 1u);
  NSTextView_Snip* box = v->txArray[0];
  QTest::keyClicks(box, "ab");
  QTest::keyClick(box, Qt::Key_Return);
  QTest::keyClick(box, Qt::Key_Escape);
  // Return becomes a newline in the box, and Escape neither clears the box nor ends the session.
  EXPECT_EQ(box->toPlainText(), "ab\n");
  EXPECT_TRUE(f.manager.isWorking);
  EXPECT_EQ(SessionFixture::calls, 0);
}

TEST(Controller, CtrlZUndoesWhileTheSessionRuns) {
  SessionFixture f;
  f.select(0, {100, 500}, {700, 100});
  f.tool(0, SnipToolTagLine);
  f.down(0, {150, 150});
  f.drag(0, {250, 250});
  f.up(0, {250, 250});
  auto* pv = f.c(0)->snipView->pathView.data();
  ASSERT_EQ(pv->rectArray.size(), 1u);
  int undos = 0;
  // This counts undo notifications next to the controller's own handling.
  auto token = SnipNotificationCenter::defaultCenter().addObserver(kNotifyUndoKeyDown, &undos,
                                                                  [&](const SnipUserInfo&) { undos++; });
  // Ctrl+Z on a capture window posts exactly one undo, which removes the line.
  QTest::keyClick(f.c(0)->window(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(undos, 1);
  EXPECT_TRUE(pv->rectArray.empty());
  f.manager.TerminationCapture();
  QWidget other;
  QTest::keyClick(&other, Qt::Key_Z, Qt::ControlModifier);
  // After the session ends, Ctrl+Z in another widget posts nothing.
  EXPECT_EQ(undos, 1);
  // Removed so that later tests do not call into this test's finished locals.
  SnipNotificationCenter::defaultCenter().removeObserver(token);
}
