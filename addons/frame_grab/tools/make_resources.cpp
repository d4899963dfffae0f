// Draws the capture tool's images (tool bar, picker and mosaic cursors) into
// a resource folder: make_resources <folder>. The images are the project's
// own, drawn with QPainter at build time.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

// Stroke colour of each tool's default image and fill of an unselected size dot; kChosen is the
// hover stroke and the fill of a selected dot.
const QColor kPlain(220, 226, 232);
const QColor kChosen(60, 186, 255);

// Paints one w x h image on a transparent premultiplied ARGB canvas with antialiasing and writes
// it as a PNG in dir. The painter is ended before the save so all painting is in img. Returns
// whether the write worked.
bool save(const QDir& dir, const QString& name, int w, int h, const std::function<void(QPainter&)>& draw) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  p.end();
  return img.save(dir.filePath(name), "PNG");
}

using Glyph = std::function<void(QPainter&)>;

// Writes stem_default.png stroked in kPlain and, unless hover is false, stem_hover.png in kChosen,
// both 24 x 24. The 2-pixel round pen is set before the glyph runs, so a glyph that sets its own
// pen (close, ok) keeps its colour. Example: tool(dir, "rect", g) writes rect_default.png and
// rect_hover.png.
bool tool(const QDir& dir, const QString& stem, const Glyph& glyph, bool hover = true) {
  auto one = [&](const QString& name, QColor c) {
    return save(dir, name, 24, 24, [&](QPainter& p) {
      p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      glyph(p);
    });
  };
  bool ok = one(stem + "_default.png", kPlain);
  // one runs before && ok, so the hover image is still written when the default failed, and the
  // result is false if either write failed.
  if (hover) ok = one(stem + "_hover.png", kChosen) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QGuiApplication is built so painting needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // With no folder argument nothing is written and the exit code is 2; a folder that cannot be
  // made gives 1.
  if (argc < 2) return 2;
  QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(".")) return 1;
  bool ok = true;
  ok &= tool(dir, "rect", [](QPainter& p) { p.drawRect(QRectF(4, 6, 16, 12)); });
  ok &= tool(dir, "ellipse", [](QPainter& p) { p.drawEllipse(QRectF(3, 5, 18, 14)); });
  ok &= tool(dir, "line", [](QPainter& p) { p.drawLine(QPointF(5, 19), QPointF(19, 5)); });
  ok &= tool(dir, "arrow", [](QPainter& p) {
    p.drawLine(QPointF(5, 19), QPointF(18, 6));
    p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(18, 6), QPointF(18, 13)}));
  });
  ok &= tool(dir, "pen", [](QPainter& p) {
    QPainterPath path(QPointF(4, 18));
    path.cubicTo(QPointF(8, 6), QPointF(14, 22), QPointF(20, 6));
    p.drawPath(path);
  });
  ok &= tool(dir, "mosaic", [](QPainter& p) {
    // The squares use the stroke colour that tool set, so default and hover differ like the
    // outlines. (x + y) % 2 == 0 fills five of the nine cells: the corners and the centre. Each
    // cell is 5 px on a 5.5 px pitch from (4, 4).
    QColor c = p.pen().color();
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 3; x++)
        if ((x + y) % 2 == 0) p.fillRect(QRectF(4 + 5.5 * x, 4 + 5.5 * y, 5, 5), c);
    p.drawRect(QRectF(4, 4, 16, 16));
  });
  ok &= tool(dir, "text", [](QPainter& p) {
    p.drawLine(QPointF(5, 5), QPointF(19, 5));
    p.drawLine(QPointF(12, 5), QPointF(12, 20));
  });
  ok &= tool(dir, "undo", [](QPainter& p) {
    QPainterPath path(QPointF(6, 10));
    path.cubicTo(QPointF(10, 4), QPointF(20, 6), QPointF(18, 16));
    p.drawPath(path);
    p.drawPolyline(QPolygonF({QPointF(6, 4), QPointF(6, 10), QPointF(12, 10)}));
  });
  ok &= tool(dir, "save", [](QPainter& p) {
    p.drawLine(QPointF(12, 4), QPointF(12, 15));
    p.drawPolyline(QPolygonF({QPointF(7, 10), QPointF(12, 15), QPointF(17, 10)}));
    p.drawLine(QPointF(5, 20), QPointF(19, 20));
  });
  ok &= tool(dir, "close", [](QPainter& p) {
    p.setPen(QPen(QColor(255, 96, 96), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6, 6), QPointF(18, 18));
    p.drawLine(QPointF(18, 6), QPointF(6, 18));
  }, false);
  ok &= tool(dir, "ok", [](QPainter& p) {
    p.setPen(QPen(QColor(80, 220, 120), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(5, 12), QPointF(10, 17), QPointF(19, 7)}));
  }, false);
  // A solid 2 x 24 bar with no stroke, so it is saved directly and not through tool.
  ok &= save(dir, "cut_line.png", 2, 24, [](QPainter& p) { p.fillRect(QRectF(0, 0, 2, 24), QColor(90, 110, 130)); });
  // Three dot radii, each saved plain and with suffix _on. Example: "normal" with on gives
  // select_normal_on.png, a radius-4 kChosen dot centred at (12, 12).
  const struct { const char* name; double r; } sizes[] = {{"small", 2}, {"normal", 4}, {"big", 6}};
  for (const auto& s : sizes) {
    for (bool on : {false, true}) {
      QString name = QString("select_%1%2.png").arg(s.name, on ? "_on" : "");
      ok &= save(dir, name, 24, 24, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(on ? kChosen : kPlain);
        p.drawEllipse(QPointF(12, 12), s.r, s.r);
      });
    }
  }
  // Six 18 x 18 swatches: a 12 x 12 square inset by 3, plus a white 1.5-pixel frame in the _on
  // image.
  const struct { const char* name; QColor c; } colours[] = {
      {"red", QColor(0xFB, 0x41, 0x00)}, {"blue", QColor(0x24, 0xC3, 0xFF)}, {"green", QColor(0x6D, 0xEC, 0x00)},
      {"yellow", QColor(0xFF, 0xCF, 0x16)}, {"gray", QColor(0xA4, 0xA8, 0xAB)}, {"white", QColor(0xFF, 0xFF, 0xFF)}};
  for (const auto& c : colours) {
    for (bool on : {false, true}) {
      QString name = QString("select_%1%2.png").arg(c.name, on ? "_on" : "");
      ok &= save(dir, name, 18, 18, [&](QPainter& p) {
        p.fillRect(QRectF(3, 3, 12, 12), c.c);
        if (on) {
          p.setPen(QPen(Qt::white, 1.5));
          p.drawRect(QRectF(1, 1, 16, 16));
        }
      });
    }
  }
  // Cursors of 8, 16 and 24 px. The ellipse is inset by half a pixel so its 1-pixel black outline
  // stays inside the image; the fill is translucent white.
  const struct { const char* name; int size; } cursors[] = {{"small", 8}, {"normal", 16}, {"big", 24}};
  for (const auto& c : cursors) {
    ok &= save(dir, QString("mosaic_cursor_%1.png").arg(c.name), c.size, c.size, [&](QPainter& p) {
      p.setPen(QPen(Qt::black, 1));
      p.setBrush(QColor(255, 255, 255, 160));
      p.drawEllipse(QRectF(0.5, 0.5, c.size - 1, c.size - 1));
    });
  }
  // Every write is and-ed into ok, so one failed image gives exit code 1 while the rest are still
  // written.
  return ok ? 0 : 1;
}
