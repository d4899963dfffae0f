// Offscreen rendering of the drawing view, the mosaic mask and the text box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "frame_grab/snip_draw_path.h"
#include "frame_grab/snip_text_view.h"

namespace {

// The widget alone on a transparent image (no window background).
QImage render(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img.convertToFormat(QImage::Format_ARGB32);
}

bool near(QRgb a, QColor b) {
  return std::abs(qRed(a) - b.red()) < 8 && std::abs(qGreen(a) - b.green()) < 8 && std::abs(qBlue(a) - b.blue()) < 8 &&
         qAlpha(a) > 240;
}

// A selection view of 400 x 300 on a window at (0, 0); the drawing view is
// framed at (50, 50, 200, 100) in it (y up), so global (60, 60) is its (10, 10).
struct PathFixture {
  QWidget parent;
  DrawPathView* view;
  PathFixture() {
    parent.resize(400, 300);
    view = new DrawPathView(&parent, NSRect(50, 50, 200, 100), NSRect(0, 0, 400, 300));
  }
  DrawPathInfoPtr add(SnipDrawType t, NSPoint a, NSPoint b, QColor c, double width) {
    auto r = DrawPathInfo::initWith(a, b, t);
    r->color = c;
    r->lineWidth = width;
    view->rectArray.push_back(r);
    return r;
  }
};

}  // namespace

TEST(DrawPathView, StrokesLieOnTheirCentreLines) {
  PathFixture f;
  f.add(SnipDrawTypeRect, {60, 60}, {160, 120}, Qt::red, 3);
  f.add(SnipDrawTypeLine, {60, 140}, {160, 140}, Qt::blue, 3);
  f.add(SnipDrawTypeEllipse, {170, 60}, {230, 120}, Qt::green, 3);
  f.view->setCaptureState(SnipCaptureStateAnnotating);
  QImage img = render(f.view);
  // Qt rows are y-down: view y v maps to row 100 - v.
  EXPECT_TRUE(near(img.pixel(10, 60), Qt::red));   // left edge at x 10
  EXPECT_TRUE(near(img.pixel(110, 60), Qt::red));  // right edge at x 110
  EXPECT_TRUE(near(img.pixel(50, 30), Qt::red));   // top edge at y 70
  EXPECT_EQ(qAlpha(img.pixel(50, 60)), 0);         // inside stays clear
  EXPECT_TRUE(near(img.pixel(50, 10), Qt::blue));  // line at y 90
  EXPECT_TRUE(near(img.pixel(120, 60), Qt::green));  // ellipse's leftmost point
  EXPECT_EQ(qAlpha(img.pixel(150, 60)), 0);
}

TEST(DrawPathView, NothingIsDrawnOutsideAnnotating) {
  PathFixture f;
  f.add(SnipDrawTypeRect, {60, 60}, {160, 120}, Qt::red, 3);
  for (auto s : {SnipCaptureStateHover, SnipCaptureStateSelected, SnipCaptureStateDragging}) {
    f.view->setCaptureState(s);
    QImage img = render(f.view);
    for (int y = 0; y < img.height(); y++) {
      for (int x = 0; x < img.width(); x++) ASSERT_EQ(qAlpha(img.pixel(x, y)), 0) << s;
    }
  }
}

TEST(DrawPathView, ArrowsTooShortDrawNothingAndColourCarriesOver) {
  PathFixture f;
  f.add(SnipDrawTypeArrow, {60, 60}, {64, 64}, Qt::red, 3);
  f.view->setCaptureState(SnipCaptureStateAnnotating);
  QImage img = render(f.view);
  EXPECT_EQ(qAlpha(img.pixel(11, 89)), 0);
  // A 5-point arrow is drawn with its full head (its back 3 points behind the start).
  f.view->rectArray.clear();
  f.add(SnipDrawTypeArrow, {100, 80}, {105, 80}, Qt::red, 1);
  img = render(f.view);
  // View (50, 30) is row 70; the head's back reaches x 47, 3 points behind the start.
  EXPECT_TRUE(near(img.pixel(53, 70), Qt::red));
  bool backDrawn = false;
  for (int y = 64; y <= 76; y++) backDrawn = backDrawn || qAlpha(img.pixel(48, y)) > 128;
  EXPECT_TRUE(backDrawn);
  EXPECT_EQ(qAlpha(img.pixel(45, 70)), 0);
  // A record without colour takes the colour left by the one before.
  f.view->rectArray.clear();
  f.add(SnipDrawTypeLine, {60, 140}, {160, 140}, Qt::blue, 3);
  auto r = f.add(SnipDrawTypeLine, {60, 120}, {160, 120}, Qt::red, 3);
  r->color.reset();
  img = render(f.view);
  EXPECT_TRUE(near(img.pixel(50, 30), Qt::blue));
}

TEST(DrawPathView, MosaicStrokesAreTwentyPointsWideAtAnySize) {
  for (double width : {1.0, 3.0, 6.0}) {
    PathFixture f;
    auto* layer = new MosaicLayer(&f.parent);
    layer->setGeometry(f.view->geometry());
    QImage blue(200, 100, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    layer->setImage(blue);
    f.view->shapeLayer = layer;
    auto r = f.add(SnipDrawTypeMosaic, {60, 100}, {160, 100}, Qt::red, width);
    for (int x = 60; x <= 160; x += 10) r->pointArray.push_back({double(x), 100});
    f.view->setCaptureState(SnipCaptureStateAnnotating);
    f.view->setNeedsDisplay();
    QImage img = render(layer);
    int covered = 0;
    for (int y = 0; y < img.height(); y++) covered += qAlpha(img.pixel(50, y)) > 128 ? 1 : 0;
    EXPECT_NEAR(covered, 20, 1) << width;
    EXPECT_TRUE(near(img.pixel(50, 50), Qt::blue));  // revealed, never painted red
    // Undo of the stroke removes it from the mask at the next redisplay.
    f.view->rectArray.clear();
    f.view->setNeedsDisplay();
    EXPECT_TRUE(layer->path().isEmpty());
  }
}

namespace {
void send(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  QPointF global = target->mapToGlobal(QPointF(pos));
  QMouseEvent e(type, QPointF(pos), global, Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &e);
}
}  // namespace

TEST(TextBox, FrameOnlyWhileEditableAndCommittedBoxesDrag) {
  QWidget parent;
  parent.resize(400, 300);
  auto* box = new NSTextView_Snip(&parent);
  box->setGeometry(50, 60, 120, 28);
  box->setEditable(true);
  parent.show();
  QImage img = render(box);
  QColor frame = QColor::fromRgb(img.pixel(1, 14));
  EXPECT_GT(frame.red(), 50);
  EXPECT_LT(frame.green(), 30);
  box->setEditable(false);
  img = render(box);
  EXPECT_EQ(qAlpha(img.pixel(1, 14)), 0);
  // Double click reopens it: the frame is back although isDrawBorder is off.
  box->isDrawBorder = false;
  send(box->viewport(), QEvent::MouseButtonDblClick, {10, 10}, Qt::LeftButton);
  EXPECT_TRUE(box->isEditable());
  EXPECT_GT(QColor::fromRgb(render(box).pixel(1, 14)).red(), 50);
  // A single click on an editable box starts no drag.
  send(box->viewport(), QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
  send(box->viewport(), QEvent::MouseMove, {40, 25}, Qt::LeftButton);
  send(box->viewport(), QEvent::MouseButtonRelease, {40, 25}, Qt::NoButton);
  EXPECT_EQ(box->pos(), QPoint(50, 60));
  box->setEditable(false);
  // Positions in the parent's coordinates; each event is local to the box where it is then.
  auto at = [box](QPoint p) { return p - box->pos(); };
  send(box->viewport(), QEvent::MouseButtonPress, at({60, 70}), Qt::LeftButton);
  send(box->viewport(), QEvent::MouseMove, at({90, 85}), Qt::LeftButton);
  EXPECT_EQ(box->pos(), QPoint(80, 75));
  send(box->viewport(), QEvent::MouseMove, at({83, 80}), Qt::LeftButton);
  send(box->viewport(), QEvent::MouseButtonRelease, at({83, 80}), Qt::NoButton);
  EXPECT_EQ(box->pos(), QPoint(73, 70));
  EXPECT_FALSE(box->isDragBegin);
}

TEST(TextBox, TypingGrowsTheBoxAtItsRightEdge) {
  QWidget parent;
  parent.resize(600, 300);
  auto* box = new NSTextView_Snip(&parent);
  QFont f;
  f.setPixelSize(18);
  box->vfont = f;
  box->setFont(f);
  box->setGeometry(50, 60, 120, 28);
  box->setEditable(true);
  box->setPlainText(QString(60, QChar('m')));
  EXPECT_EQ(box->pos(), QPoint(50, 60));
  EXPECT_EQ(box->height(), 28);
  EXPECT_GT(box->width(), 300);
}
