#pragma once
// One annotation record and the view that draws the records over the
// selection. Points are global screen points (y up); the view converts them
// through its window's frame and its own frame, both y-up, and flips to Qt's
// y-down space only when it paints. Mosaic records are never painted: they
// become the path of the mosaic mask layer, a 20-point round stroke that
// reveals the pixellated copy of the selection.
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "frame_grab/snip_geometry.h"
#include "frame_grab/snip_types.h"

class QPainter;

struct DrawPathInfo {
  SnipDrawType drawType = SnipDrawTypeRect;
  std::vector<NSPoint> pointArray;
  std::optional<QColor> color;
  double lineWidth = 3;
  double fontSize = 18;
  NSPoint startPoint;
  NSPoint endPoint;

  static std::shared_ptr<DrawPathInfo> initWith(const NSPoint& start, const NSPoint& end, SnipDrawType type);
};
using DrawPathInfoPtr = std::shared_ptr<DrawPathInfo>;

// The indices that pen and mosaic strokes use: every fifth point and the last.
std::vector<size_t> snipSampleIndices(size_t count);

// The mosaic layers: the pixellated copy of the selection, shown only under
// the mask path (stroked 20 points wide with round caps and joins).
class MosaicLayer : public QWidget {
 public:
  explicit MosaicLayer(QWidget* parent);
  void setImage(const QImage& image) { image_ = image; update(); }
  const QImage& image() const { return image_; }
  // The mask path in this layer's y-up coordinates; repaints only when it changes.
  void setPath(const QPainterPath& path);
  const QPainterPath& path() const { return path_; }
  static constexpr double kMaskLineWidth = 20;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  QPainterPath path_;
};

class DrawPathView : public QWidget {
 public:
  // frameInView: y-up frame inside the selection view; windowFrame: the
  // window's frame in global points (none: the view has no window).
  DrawPathView(QWidget* parent, const NSRect& frameInView, std::optional<NSRect> windowFrame);

  void setCaptureState(SnipCaptureState s) { state_ = s; }
  NSRect rectFromScreen(const NSRect& r) const;

  std::vector<DrawPathInfoPtr> rectArray;
  DrawPathInfoPtr currentInfo;
  QPointer<MosaicLayer> shapeLayer;

  // The records changed: rebuilds the mask path, hands it to the mosaic layer
  // and asks for a repaint of the view. The only place the mask is set: a
  // paint handler that set it would repaint the layer, and with it this view
  // over it, without end.
  void setNeedsDisplay();
  // Draws every record (painter may be null) and returns the mosaic mask
  // built from them; it does not touch the layer.
  QPainterPath DrawAllPathInfo(QPainter* painter, bool inBackground);
  ~DrawPathView() override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NSRect convert(const NSRect& box, bool inBackground) const;
  NSPoint convertPoint(const NSPoint& p) const;
  void drawRecord(QPainter* p, QColor& current, const DrawPathInfo& rec, bool bg, QPainterPath& mask);

  SnipCaptureState state_ = SnipCaptureStateNone;
  NSRect frame_;
  std::optional<NSRect> windowFrame_;
};
