#pragma once
// The magnifier: a 120 x 120 view by the pointer with an enlarged crop of the
// snapshot, a crosshair, the pointer's position and the colour under it.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <optional>

#include "frame_grab/snip_geometry.h"

class AmplifierView : public QWidget {
 public:
  explicit AmplifierView(QWidget* parent);
  void SetCurrentPosImage(const QImage& image, std::optional<QColor> color);
  // Places the view by the pointer; windowFrame is its window's frame in
  // global points (none: nothing moves).
  void PosChange(std::optional<NSRect> windowFrame);

  // Where the magnifier's bottom-left corner goes, in global points, for a
  // pointer m on a screen s (the bottom test is against 0, the primary
  // screen's bottom, not the bottom of s).
  static NSPoint placement(const NSPoint& m, const NSRect& s);
  static QString coordinateText(const NSPoint& m);
  static QString colorText(const std::optional<QColor>& c);

  QImage drawImg;
  std::optional<QColor> ptColor;
  static constexpr int kSize = 120;

 protected:
  void paintEvent(QPaintEvent*) override;
};
