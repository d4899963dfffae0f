// A session waiting for input paints nothing: once what the input asked for
// has been painted, the windows stay still until the next input, whatever the
// state and whatever records the drawing view holds.
#include <gtest/gtest.h>

#include <QEvent>

#include "test/session_fixture.h"

namespace {

struct PaintCounter : QObject {
  int paints = 0;
  PaintCounter() { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) paints++;
    return false;
  }
  // Lets the pending updates through: rounds of 100 ms until two in a row pass
  // without a paint. False when the windows never come to rest.
  bool drain() {
    int quiet = 0;
    for (int i = 0; i < 30 && quiet < 2; i++) {
      paints = 0;
      QTest::qWait(100);
      quiet = paints == 0 ? quiet + 1 : 0;
    }
    return quiet == 2;
  }
  int paintsOver(int ms) {
    paints = 0;
    QTest::qWait(ms);
    return paints;
  }
};

void stroke(SessionFixture& f, long tool, NSPoint a, NSPoint b) {
  f.tool(0, tool);
  f.down(0, a);
  for (int k = 1; k <= 8; k++) f.drag(0, {a.x + (b.x - a.x) * k / 8, a.y + (b.y - a.y) * k / 8});
  f.up(0, b);
}

}  // namespace

TEST(Idle, NoPaintsWhileASessionWaitsInHoverSelectedAndAnnotating) {
  SessionFixture f;
  PaintCounter counter;
  f.move(0, {500, 350});
  ASSERT_TRUE(counter.drain()) << "Hover";
  EXPECT_EQ(counter.paintsOver(300), 0) << "Hover";

  f.select(0, {200, 500}, {700, 150});
  ASSERT_EQ(f.c(0)->captureState, SnipCaptureStateSelected);
  ASSERT_TRUE(counter.drain()) << "Selected";
  EXPECT_EQ(counter.paintsOver(300), 0) << "Selected";

  // One record of each drawn kind; the mosaic's mask layer lies under the
  // drawing view, so a repaint of either repaints the other.
  stroke(f, SnipToolTagRect, {220, 480}, {300, 400});
  stroke(f, SnipToolTagEllipse, {320, 480}, {400, 400});
  stroke(f, SnipToolTagArrow, {420, 480}, {500, 400});
  stroke(f, SnipToolTagLine, {520, 480}, {600, 400});
  stroke(f, SnipToolTagPen, {220, 380}, {400, 300});
  stroke(f, SnipToolTagMosaic, {420, 380}, {650, 200});
  ASSERT_EQ(f.c(0)->captureState, SnipCaptureStateAnnotating);
  auto* pv = f.c(0)->snipView->pathView.data();
  ASSERT_TRUE(pv);
  ASSERT_EQ(pv->rectArray.size(), 6u);
  ASSERT_TRUE(pv->shapeLayer);
  EXPECT_FALSE(pv->shapeLayer->path().isEmpty());
  ASSERT_TRUE(counter.drain()) << "Annotating: the drawing view repaints without end";
  EXPECT_EQ(counter.paintsOver(300), 0) << "Annotating";

  // The counter sees a repaint that is asked for: an undo of the mosaic stroke
  // repaints, takes its stroke out of the mask, and then the view rests again.
  f.c(0)->undoDraw();
  EXPECT_GT(counter.paintsOver(200), 0);
  EXPECT_TRUE(pv->shapeLayer->path().isEmpty());
  ASSERT_TRUE(counter.drain());
  EXPECT_EQ(counter.paintsOver(300), 0);
}
