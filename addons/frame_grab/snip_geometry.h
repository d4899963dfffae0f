#pragma once
// Geometry of the capture tool: global screen points with the origin at the
// bottom-left corner of the primary screen and y upwards, and the rectangle
// rules the tool relies on (a point on a maximum edge is outside, negative
// sizes are allowed until normalised). Conversion to Qt's y-down coordinates
// happens only in the helpers at the end of this header.
#include <QPointF>
#include <QRectF>

#include <algorithm>
#include <cmath>

struct NSPoint {
  double x = 0, y = 0;
  bool operator==(const NSPoint&) const = default;
};
struct NSSize {
  double width = 0, height = 0;
  bool operator==(const NSSize&) const = default;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
  NSRect() = default;
  NSRect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  double x() const { return origin.x; }
  double y() const { return origin.y; }
  double w() const { return size.width; }
  double h() const { return size.height; }
  bool operator==(const NSRect&) const = default;
};

inline NSPoint NSMakePoint(double x, double y) { return {x, y}; }
inline NSRect NSMakeRect(double x, double y, double w, double h) { return {x, y, w, h}; }
inline NSRect NSZeroRect() { return {}; }

// The standardised form (non-negative size) used by the set operations below.
inline NSRect NSStandardize(const NSRect& r) {
  NSRect s = r;
  if (s.size.width < 0) { s.origin.x += s.size.width; s.size.width = -s.size.width; }
  if (s.size.height < 0) { s.origin.y += s.size.height; s.size.height = -s.size.height; }
  return s;
}
inline double NSMinX(const NSRect& r) { return NSStandardize(r).origin.x; }
inline double NSMinY(const NSRect& r) { return NSStandardize(r).origin.y; }
inline double NSMaxX(const NSRect& r) { auto s = NSStandardize(r); return s.origin.x + s.size.width; }
inline double NSMaxY(const NSRect& r) { auto s = NSStandardize(r); return s.origin.y + s.size.height; }
inline double NSMidX(const NSRect& r) { return r.origin.x + r.size.width / 2; }
inline double NSMidY(const NSRect& r) { return r.origin.y + r.size.height / 2; }
inline bool NSIsEmptyRect(const NSRect& r) { return !(r.size.width > 0 && r.size.height > 0); }

// Minimum edges inside, maximum edges outside; an empty rectangle holds nothing.
inline bool NSPointInRect(const NSPoint& p, const NSRect& r) {
  if (NSIsEmptyRect(r)) return false;
  return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
         p.y < r.origin.y + r.size.height;
}
inline NSRect NSIntersectionRect(const NSRect& a0, const NSRect& b0) {
  NSRect a = NSStandardize(a0), b = NSStandardize(b0);
  double x1 = std::max(a.x(), b.x()), y1 = std::max(a.y(), b.y());
  double x2 = std::min(a.x() + a.w(), b.x() + b.w()), y2 = std::min(a.y() + a.h(), b.y() + b.h());
  if (x2 <= x1 || y2 <= y1) return {};
  return {x1, y1, x2 - x1, y2 - y1};
}
inline NSRect NSUnionRect(const NSRect& a0, const NSRect& b0) {
  NSRect a = NSStandardize(a0), b = NSStandardize(b0);
  if (NSIsEmptyRect(a)) return b;
  if (NSIsEmptyRect(b)) return a;
  double x1 = std::min(a.x(), b.x()), y1 = std::min(a.y(), b.y());
  double x2 = std::max(a.x() + a.w(), b.x() + b.w()), y2 = std::max(a.y() + a.h(), b.y() + b.h());
  return {x1, y1, x2 - x1, y2 - y1};
}
inline bool NSContainsRect(const NSRect& outer, const NSRect& inner) {
  NSRect o = NSStandardize(outer), i = NSStandardize(inner);
  if (NSIsEmptyRect(i)) return false;
  return i.x() >= o.x() && i.y() >= o.y() && i.x() + i.w() <= o.x() + o.w() && i.y() + i.h() <= o.y() + o.h();
}
inline NSRect NSInsetRect(const NSRect& r, double dx, double dy) {
  return {r.x() + dx, r.y() + dy, r.w() - 2 * dx, r.h() - 2 * dy};
}
inline NSRect NSOffsetRect(const NSRect& r, double dx, double dy) { return {r.x() + dx, r.y() + dy, r.w(), r.h()}; }
// The smallest rectangle with integer edges that contains r.
inline NSRect NSIntegralRect(const NSRect& r0) {
  NSRect r = NSStandardize(r0);
  if (NSIsEmptyRect(r)) return {};
  double x1 = std::floor(r.x()), y1 = std::floor(r.y());
  double x2 = std::ceil(r.x() + r.w()), y2 = std::ceil(r.y() + r.h());
  return {x1, y1, x2 - x1, y2 - y1};
}

// The helpers the controller, the views and the window list share.
struct SnipUtil {
  static bool isPointInRect(const NSPoint& p, const NSRect& r) { return NSPointInRect(p, r); }
  // Squared distance: callers compare it with squared limits.
  static double pointDistance(const NSPoint& a, const NSPoint& b) {
    double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
  }
  static NSRect uniformRect(const NSRect& r) {
    NSRect u = r;
    if (u.size.width < 0) { u.origin.x += u.size.width; u.size.width = -u.size.width; }
    if (u.size.height < 0) { u.origin.y += u.size.height; u.size.height = -u.size.height; }
    return u;
  }
  static NSRect rectToZero(const NSRect& r) { return {0, 0, r.w(), r.h()}; }
  // Display coordinates (top-left origin of the primary screen, y down) to
  // global screen points, against the primary screen's height.
  static NSRect cgWindowRectToScreenRect(const NSRect& r, double primaryHeight) {
    return {r.x(), primaryHeight - r.y() - r.h(), r.w(), r.h()};
  }
};

// --- The toolkit boundary: Qt widgets use y-down local coordinates. ---

// A rectangle in global points to the local coordinates of a widget that
// covers `frame` (also global points).
inline QRectF toQtLocal(const NSRect& r0, const NSRect& frame) {
  NSRect r = NSStandardize(r0);
  return QRectF(r.x() - frame.x(), frame.y() + frame.h() - (r.y() + r.h()), r.w(), r.h());
}
inline QPointF toQtLocal(const NSPoint& p, const NSRect& frame) {
  return QPointF(p.x - frame.x(), frame.y() + frame.h() - p.y);
}
inline NSPoint fromQtLocal(const QPointF& q, const NSRect& frame) {
  return {frame.x() + q.x(), frame.y() + frame.h() - q.y()};
}
inline NSRect fromQtLocal(const QRectF& q, const NSRect& frame) {
  return {frame.x() + q.x(), frame.y() + frame.h() - q.y() - q.height(), q.width(), q.height()};
}
