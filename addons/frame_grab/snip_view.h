#pragma once
// The content view of a capture window: the undarkened snapshot inside the
// selection with its border and handles, and the host of the tool bar, the
// picker, the size tip, the magnifier, the drawing view with the mosaic layer
// and the text boxes. It holds no capture logic: the controller of its screen
// tells it the state, the selection and the snapshot. Geometry kept here is in
// the view's y-up coordinates (the view fills its window at the origin).
#include <QCursor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "frame_grab/snip_draw_path.h"
#include "frame_grab/snip_geometry.h"
#include "frame_grab/snip_text_view.h"
#include "frame_grab/snip_tool_bar.h"
#include "frame_grab/snip_types.h"

inline constexpr int32_t kBORDER_LINE_COLOR = 0x1191FE;
inline constexpr double kBORDER_LINE_WIDTH = 2.0;

// The mosaic brush's source: cells of 8 points, each the average of its
// pixels, softened by a blur of radius 1 (cell interiors stay uniform).
QImage snipPixellate(const QImage& source, double cellPoints = 8);

class SnipView : public QWidget {
 public:
  SnipView(QWidget* parent, const NSRect& bounds);

  SnipCaptureState state = SnipCaptureStateNone;
  QImage image;  // the whole screen's snapshot (device pixel ratio = scale)
  QPointer<DrawPathView> pathView;
  std::vector<QPointer<NSTextView_Snip>> txArray;
  QPointer<ToolContainer> toolContainer;
  QPointer<ColorPicker> colorPicker;
  QPointer<MosaicLayer> shapeLayer;
  QCursor cursorSmall, cursorNormal, cursorBig;
  QPointer<SimpleLabelView> tipView;
  NSRect drawingRect;
  NSRect ColorSelectDefaultRect;
  std::optional<NSRect> windowFrame;  // the window's frame in global points

  NSRect bounds() const { return NSRect(0, 0, width(), height()); }
  QRectF toQt(const NSRect& r) const { return toQtLocal(r, bounds()); }
  NSRect fromQt(const QRectF& r) const { return fromQtLocal(r, bounds()); }
  void setFrameOf(QWidget* w, const NSRect& r) const { w->setGeometry(toQt(r).toAlignedRect()); }
  NSRect frameOf(const QWidget* w) const { return fromQt(QRectF(w->geometry())); }

  void setCaptureState(SnipCaptureState s);
  void setupTrackingArea(const NSRect& screenFrame);
  void setupTool();
  void setupDrawPath();
  // Creates the drawing view and the mosaic layer once; the source is the
  // snapshot cropped to the selection, never a live grab of the screen.
  void setMosicaLayer(const NSRect& grabRect);
  void removeToolsView();
  void showToolkit();
  void hideToolkit();
  void UpdateColorSelect(long tag);
  void showColorSelect();
  void hideColorSelect();
  void showTip();
  void hideTip();

  static NSRect pointRect(int index, const NSRect& r);
  // Tool bar and picker frames for a selection r (view coordinates).
  static NSRect toolkitFrame(const NSRect& r);
  static NSRect colorSelectFrame(const NSRect& r);
  static NSRect tipFrame(const NSPoint& mouse, const NSRect& windowFrame);
  static QString tipText(const NSRect& r);

  void NewTextField(const NSPoint& topLeft, double fontSize, const QColor& color);
  bool PointInTextView(const NSPoint& windowPoint) const;
  void DisableTextField();
  bool IsEditTextField();
  void removeTextView(NSTextView_Snip* box);
  ~SnipView() override;

 protected:
  void paintEvent(QPaintEvent*) override;
};
