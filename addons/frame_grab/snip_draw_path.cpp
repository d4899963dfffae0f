/*
 * Holds annotation records and paints them. DrawAllPathInfo walks rectArray and then currentInfo,
 * carrying the colour from record to record. Shapes are stroked on the painter, while mosaic
 * records only add points to a mask path. setNeedsDisplay builds that mask without a painter and
 * hands it to MosaicLayer, which clips its image to a 20-wide round stroke of the mask.
 */
#include "frame_grab/snip_draw_path.h"

#include <QPainter>
#include <QPainterPathStroker>

#include <cmath>

std::shared_ptr<DrawPathInfo> DrawPathInfo::initWith(const NSPoint& start, const NSPoint& end, SnipDrawType type) {
  auto info = std::make_shared<DrawPathInfo>();
  info->startPoint = start;
  info->endPoint = end;
  info->drawType = type;
  return info;
}

// Returns every fifth index plus the last one. For example, 7 gives 0,5,6, 11 gives 0,5,10, and 0
// gives none.
std::vector<size_t> snipSampleIndices(size_t count) {
  std::vector<size_t> out;
  if (count == 0) return out;
  size_t last = count - 1;
  for (size_t i = 0;;) {
    out.push_back(i);
    if (i == last) break;
    // The step is clamped to the last index, so the last index is always reached even when it is
    // not a multiple of 5.
    i = i + 5 <= last ? i + 5 : last;
  }
  return out;
}

MosaicLayer::MosaicLayer(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MosaicLayer::setPath(const QPainterPath& path) {
  // An equal path returns before update(), so setting the same mask again does not repaint the
  // layer.
  if (path == path_) return;
  path_ = path;
  update();
}

void MosaicLayer::paintEvent(QPaintEvent*) {
  if (image_.isNull() || path_.isEmpty()) return;
  QPainterPathStroker stroker;
  stroker.setWidth(kMaskLineWidth);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  // The path is y-up; the widget y-down.
  QTransform flip(1, 0, 0, -1, 0, height());
  QPainterPath area = stroker.createStroke(flip.map(path_));
  // A zero-length stroke still leaves a round dot, as a round cap does.
  for (int i = 0; i < path_.elementCount(); i++) {
    const auto& e = path_.elementAt(i);
    if (e.isLineTo() && i > 0) {
      const auto& prev = path_.elementAt(i - 1);
      if (prev.x == e.x && prev.y == e.y) {
        area.addEllipse(flip.map(QPointF(e.x, e.y)), kMaskLineWidth / 2, kMaskLineWidth / 2);
      }
    }
  }
  // The winding fill rule makes overlapping dots and strokes add up rather than cancel each other
  // out.
  area.setFillRule(Qt::WindingFill);
  QPainter p(this);
  p.setClipPath(area);
  // The image is stretched over the whole widget, and only the clipped area shows.
  p.drawImage(QRectF(rect()), image_);
}

DrawPathView::DrawPathView(QWidget* parent, const NSRect& frameInView, std::optional<NSRect> windowFrame)
    : QWidget(parent), frame_(frameInView), windowFrame_(windowFrame) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (parent) {
    // The y-up frame is flipped within the parent's size. In a 800×600 parent, frame
    // (10,20,100,50) becomes the Qt rect (10,530,100,50).
    setGeometry(toQtLocal(frameInView, NSRect(0, 0, parent->width(), parent->height())).toAlignedRect());
  } else {
    resize(int(frameInView.w()), int(frameInView.h()));
  }
}

DrawPathView::~DrawPathView() {
  rectArray.clear();
  currentInfo.reset();
}

NSRect DrawPathView::convert(const NSRect& box, bool inBackground) const {
  if (!windowFrame_) return {};
  // A window at (100,200) moves box origin (150,260) to (50,60). Outside the background, a view
  // frame at (10,20) then gives (40,40). Only the origin shifts; the size is kept.
  NSRect r = NSOffsetRect(box, -windowFrame_->x(), -windowFrame_->y());
  if (!inBackground) r = NSOffsetRect(r, -frame_.x(), -frame_.y());
  return r;
}

NSRect DrawPathView::rectFromScreen(const NSRect& r) const { return convert(r, false); }

NSPoint DrawPathView::convertPoint(const NSPoint& p) const {
  NSRect r = convert(NSRect(p.x, p.y, 0, 0), false);
  return r.origin;
}

void DrawPathView::setNeedsDisplay() {
  // With a null painter, only the mosaic mask is built.
  QPainterPath mask = DrawAllPathInfo(nullptr, false);
  if (shapeLayer) shapeLayer->setPath(mask);
  update();
}

void DrawPathView::paintEvent(QPaintEvent*) {
  // Outside the annotating state nothing is drawn.
  if (state_ != SnipCaptureStateAnnotating) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setTransform(QTransform(1, 0, 0, -1, 0, height()));
  DrawAllPathInfo(&p, false);
}

QPainterPath DrawPathView::DrawAllPathInfo(QPainter* painter, bool inBackground) {
  QPainterPath mask;
  QColor current(Qt::black);
  // A record without a colour uses the last colour set, starting from black.
  for (const auto& rec : rectArray) drawRecord(painter, current, *rec, inBackground, mask);
  // The in-progress record is always converted into view space.
  if (currentInfo) drawRecord(painter, current, *currentInfo, false, mask);
  return mask;
}

void DrawPathView::drawRecord(QPainter* p, QColor& current, const DrawPathInfo& rec, bool bg, QPainterPath& mask) {
  if (rec.color) current = *rec.color;
  // The size may be negative when the end lies left of or below the start.
  NSRect box(rec.startPoint.x, rec.startPoint.y, rec.endPoint.x - rec.startPoint.x, rec.endPoint.y - rec.startPoint.y);
  // A width of 0 is the thinnest line the device shows (Qt's cosmetic pen).
  QPen pen(current, rec.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  QPainterPath b;
  b.setFillRule(Qt::WindingFill);
  switch (rec.drawType) {
    case SnipDrawTypeRect:
    case SnipDrawTypeEllipse: {
      if (!windowFrame_ || !p) break;
      NSRect r = SnipUtil::uniformRect(convert(box, bg));
      // Only the width is tested: shapes narrower than 0.1 are skipped.
      if (r.w() * r.w() < 0.01) break;
      QRectF q(r.x(), r.y(), r.w(), r.h());
      if (rec.drawType == SnipDrawTypeRect) {
        b.addRect(q);
      } else {
        b.addEllipse(q);
      }
      p->strokePath(b, pen);
      break;
    }
    case SnipDrawTypeLine: {
      if (!p) break;
      NSRect r = convert(box, bg);
      b.moveTo(r.x(), r.y());
      b.lineTo(r.x() + r.w(), r.y() + r.h());
      if (r.w() == 0 && r.h() == 0) {
        // A zero-length line still shows its round cap, as the platform strokes it.
        p->setPen(pen);
        p->drawPoint(QPointF(r.x(), r.y()));
      } else {
        p->strokePath(b, pen);
      }
      break;
    }
    case SnipDrawTypeArrow: {
      if (!p) break;
      NSRect r = convert(box, bg);
      double dx = r.w(), dy = r.h();
      // Drags shorter than 5 on both axes draw no arrow.
      if (std::fabs(dx) < 5 && std::fabs(dy) < 5) break;
      double len = std::sqrt(dx * dx + dy * dy);
      // The arrow is built along +x with length len, with head barbs 8 back and 5 out. It is then
      // rotated to atan2(dy,dx) and moved to the start. For dx=30, dy=40, len is 50.
      b.moveTo(0, 0);
      b.lineTo(len, 0);
      b.lineTo(len - 8, 5);
      b.lineTo(len - 2, 0);
      b.lineTo(len - 8, -5);
      b.lineTo(len, 0);
      QTransform t;
      t.translate(r.x(), r.y());
      t.rotateRadians(std::atan2(dy, dx));
      QPainterPath moved = t.map(b);
      moved.setFillRule(Qt::WindingFill);
      p->fillPath(moved, current);
      p->strokePath(moved, pen);
      break;
    }
    case SnipDrawTypePen: {
      if (!p) break;
      // Each segment runs from the previous sample to the next one, starting at startPoint.
      NSPoint prev = rec.startPoint;
      bool first = true;
      for (size_t i : snipSampleIndices(rec.pointArray.size())) {
        const NSPoint& pt = rec.pointArray[i];
        NSRect seg = convert(NSRect(prev.x, prev.y, pt.x - prev.x, pt.y - prev.y), bg);
        if (first) {
          b.moveTo(seg.x(), seg.y());
          first = false;
        }
        b.lineTo(seg.x() + seg.w(), seg.y() + seg.h());
        prev = pt;
      }
      // A record without points strokes nothing.
      if (!first) p->strokePath(b, pen);
      break;
    }
    case SnipDrawTypeMosaic: {
      // The painter is not checked here, so the mask is built during setNeedsDisplay's painterless
      // pass.
      if (!windowFrame_ || !shapeLayer) break;
      bool first = true;
      for (size_t i : snipSampleIndices(rec.pointArray.size())) {
        NSPoint q = convertPoint(rec.pointArray[i]);
        if (first) {
          // The moveTo followed by a lineTo to the same point makes a zero-length first segment.
          // MosaicLayer draws this as a dot.
          mask.moveTo(q.x, q.y);
          first = false;
        }
        mask.lineTo(q.x, q.y);
      }
      break;
    }
    default:
      break;
  }
}
