/*
 * Maps Qt's screen list and cursor into y-up global points whose origin is the bottom-left corner
 * of the primary screen, and grabs screen images. Two function-local statics hold the shared
 * state: the noted pointer position, and the snapshot source that replaces Qt's grab when it is
 * set.
 */
#include "frame_grab/snip_desktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <optional>

namespace {
SnipDesktop::SnapshotSource& source() {
  static SnipDesktop::SnapshotSource s;
  return s;
}
std::optional<NSPoint>& noted() {
  static std::optional<NSPoint> p;
  return p;
}
// The primary screen's top-left corner in Qt's global coordinates and its height.
QRect primaryGeometry() {
  QScreen* p = QGuiApplication::primaryScreen();
  // Without a primary screen, QRect() has origin 0 and height 0, so the conversions only negate y.
  return p ? p->geometry() : QRect();
}
}  // namespace

NSPoint SnipDesktop::fromQtGlobal(const QPointF& p) {
  QRect g = primaryGeometry();
  // The y-down position is measured up from the primary's bottom edge: with the primary at (0,0)
  // and 900 high, Qt (10,100) becomes (10,800).
  return {p.x() - g.x(), g.y() + g.height() - p.y()};
}

QPointF SnipDesktop::toQtGlobal(const NSPoint& p) {
  QRect g = primaryGeometry();
  return QPointF(p.x + g.x(), g.y() + g.height() - p.y);
}

std::vector<SnipScreen> SnipDesktop::screens() {
  std::vector<SnipScreen> out;
  QRect pg = primaryGeometry();
  for (QScreen* s : QGuiApplication::screens()) {
    QRect g = s->geometry();
    SnipScreen sc;
    // The y-up origin is the screen's bottom edge: a screen at Qt (1920,0) that is 1024 high, next
    // to a primary 1080 high, gets y = 1080 − 1024 = 56.
    sc.frame = NSRect(g.x() - pg.x(), pg.y() + pg.height() - (g.y() + g.height()), g.width(), g.height());
    sc.scale = s->devicePixelRatio();
    sc.qscreen = s;
    out.push_back(sc);
  }
  return out;
}

double SnipDesktop::primaryHeight() {
  auto all = screens();
  const SnipScreen* found = nullptr;
  for (const auto& s : all) {
    // Coordinates are truncated to int before the test, and the last match wins.
    if (int(s.frame.x()) == 0 && int(s.frame.y()) == 0) found = &s;
  }
  if (found) return found->frame.h();
  return all.empty() ? 0 : all.front().frame.h();
}

NSPoint SnipDesktop::mouseLocation() {
  // A noted position takes priority over the live cursor until it is cleared.
  if (noted()) return *noted();
  return fromQtGlobal(QCursor::pos());
}

NSPoint SnipDesktop::pointerNow() { return fromQtGlobal(QCursor::pos()); }

void SnipDesktop::noteMouseLocation(const NSPoint& p) { noted() = p; }
void SnipDesktop::clearNotedMouseLocation() { noted().reset(); }

bool SnipDesktop::currentScreenForMouseLocation(SnipScreen* out) {
  NSPoint m = mouseLocation();
  for (const auto& s : screens()) {
    if (NSPointInRect(m, s.frame)) {
      if (out) *out = s;
      return true;
    }
  }
  return false;
}

QImage SnipDesktop::snapshot(const SnipScreen& screen) {
  // Any non-empty source replaces the grab entirely.
  if (source()) return source()(screen);
  if (!screen.qscreen) return {};
  // Window id 0 grabs the whole screen.
  return screen.qscreen->grabWindow(0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void SnipDesktop::setSnapshotSource(SnapshotSource s) { source() = std::move(s); }
