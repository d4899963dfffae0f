/*
 * Draws the magnifier and places it beside the pointer. The owner hands it a crop and an optional
 * colour with SetCurrentPosImage and calls PosChange to size and move it. paintEvent then draws
 * those fields and reads the pointer position from SnipDesktop again for the coordinate line.
 */
#include "frame_grab/snip_amplifier.h"

#include <QPainter>
#include <QPainterPath>

#include "frame_grab/snip_desktop.h"

AmplifierView::AmplifierView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  resize(0, 0);
}

void AmplifierView::SetCurrentPosImage(const QImage& image, std::optional<QColor> color) {
  drawImg = image.copy();
  ptColor = color;
}

NSPoint AmplifierView::placement(const NSPoint& m, const NSRect& s) {
  // The view goes to the pointer's left when 124 points to its right would pass the screen's right
  // edge. On a screen (0, 0, 1000, 700), m.x 900 gives 776 and m.x 500 gives 504.
  double x = (s.x() + s.w() < m.x + 124) ? m.x - 124 : m.x + 4;
  // The view goes above the pointer when 146 below it would fall under 0: m.y 100 gives 105, and
  // m.y 300 gives 154.
  double y = (m.y - 146 < 0) ? m.y + 5 : m.y - 146;
  return {x, y};
}

QString AmplifierView::coordinateText(const NSPoint& m) {
  return QString::asprintf("坐标: (%ld,%ld)", long(m.x), long(m.y));
}

QString AmplifierView::colorText(const std::optional<QColor>& c) {
  double r = c ? c->redF() : 0, g = c ? c->greenF() : 0, b = c ? c->blueF() : 0;
  return QString::asprintf("RGB: #%02X%02X%02X", unsigned(r * 255), unsigned(g * 255), unsigned(b * 255));
}

void AmplifierView::PosChange(std::optional<NSRect> windowFrame) {
  SnipScreen s;
  NSRect sf;
  if (SnipDesktop::currentScreenForMouseLocation(&s)) sf = s.frame;
  // The view is sized before the early return, so a call without a frame still gives it its 120 x
  // 120 size.
  if (height() != kSize) resize(kSize, kSize);
  if (!windowFrame) return;
  NSPoint at = placement(SnipDesktop::mouseLocation(), sf);
  QPointF q = toQtLocal(NSRect(at.x, at.y, kSize, kSize), *windowFrame).topLeft();
  move(q.toPoint());
  update();
}

void AmplifierView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double w = width(), h = height();
  // Layout in y-up coordinates, flipped here: y' = h - y - height.
  auto up = [h](double x, double y, double rw, double rh) { return QRectF(x, h - y - rh, rw, rh); };
  QPainterPath bg;
  bg.addRect(QRectF(0, 0, w, h));
  p.fillPath(bg, QColor(0, 0, 0, 128));
  p.setPen(QPen(Qt::white, 1));
  p.drawRect(up(1, 30, w - 2, h - 31));
  p.drawPath(bg);
  NSPoint m = SnipDesktop::mouseLocation();
  if (!drawImg.isNull()) p.drawImage(up(1, 31, 118, 88), drawImg);
  QFont f = font();
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(up(0, 15, w, 15), Qt::AlignCenter, coordinateText(m));
  p.drawText(up(0, 0, w, 15), Qt::AlignCenter, colorText(ptColor));
  p.setPen(QPen(Qt::green, 1));
  p.drawLine(QPointF(60, h - 30), QPointF(60, h - 120));
  p.drawLine(QPointF(0, h - 75), QPointF(120, h - 75));
}
