// The output side of the controller: the magnifier's contents, the grab
// rectangle and image, the PNG, the clipboard, OK and save.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>
#include <QTimer>

#include <cmath>

#include "frame_grab/qt_host.h"
#include "frame_grab/snip_log.h"
#include "frame_grab/snip_notification.h"
#include "frame_grab/snip_window_controller.h"

namespace {
constexpr double kThrottleSeconds = 0.02;
// Qt maps quality to a zlib level (higher quality, lower level): 80 is level 1.
constexpr int kPngQuality = 80;
NSPoint pointer() { return SnipDesktop::mouseLocation(); }
}  // namespace

std::optional<QColor> SnipWindowController::colorAtPixel(const QPoint& px, const QImage& image) {
  if (px.x() < 0 || px.y() < 0 || px.x() >= image.width() || px.y() >= image.height()) return std::nullopt;
  return image.pixelColor(px);
}

void SnipWindowController::UpdateAmplifierView() {
  if (captureState == SnipCaptureStateAnnotating || !amplifierView || amplifierView->isHidden()) return;
  if (!throttlAmplifierAction_) {
    throttlAmplifierAction_ = getThrottleActionWithTimeInteval(kThrottleSeconds, [this] { updateAmplifier(); });
  }
  throttlAmplifierAction_();
}

void SnipWindowController::updateAmplifier() {
  if (!amplifierView || backgroundImageRef.isNull()) return;
  NSRect f = windowFrame();
  NSPoint m = pointer();
  NSPoint p{m.x - f.x(), m.y - f.y()};
  // This screen's own height and pixel ratio map the pointer into its snapshot.
  const double h = f.h(), s = screen.scale;
  QRect want(int(std::floor((p.x - 12) * s)), int(std::floor((h - p.y - 9) * s)), int(24 * s), int(18 * s));
  QRect cut = want & backgroundImageRef.rect();
  QImage crop = cut.isEmpty() ? QImage() : backgroundImageRef.copy(cut);
  std::optional<QColor> c;
  if (!crop.isNull()) c = colorAtPixel(QPoint(int(12 * s) - (cut.x() - want.x()), int(9 * s) - (cut.y() - want.y())), crop);
  amplifierView->SetCurrentPosImage(crop, c);
  amplifierView->PosChange(f);
  amplifierView->raise();
}

NSRect SnipWindowController::grabRect() const {
  double H = SnipDesktop::primaryHeight();
  NSRect g = NSIntegralRect(NSIntersectionRect(captureWindowRect, windowFrame()));
  if (g.w() > 4 && g.h() > 4) g = NSInsetRect(g, 2, 2);
  return NSRect(g.x(), H - (g.y() + g.h()), g.w(), g.h());
}

QImage SnipWindowController::grabImage() {
  if (!snipView) return {};
  NSRect d = grabRect();
  if (NSIsEmptyRect(d)) return {};
  double H = SnipDesktop::primaryHeight();
  NSRect global(d.x(), H - d.y() - d.h(), d.w(), d.h());
  NSRect f = windowFrame();
  NSRect local = NSOffsetRect(global, -f.x(), -f.y());
  if (snipView->pathView) snipView->pathView->setNeedsDisplay();
  hideAmplifier();
  QImage img = snipView->grab(snipView->toQt(local).toAlignedRect()).toImage();
  return img.convertToFormat(QImage::Format_ARGB32);
}

QByteArray SnipWindowController::encodePng(const QImage& image) {
  QByteArray bytes;
  if (image.isNull()) return bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  // The grab is opaque: RGB rows (a quarter less to compress than RGBA) and a
  // moderate compression level keep a full-screen OK well inside its budget.
  QImage plain = image.convertToFormat(QImage::Format_RGB32);
  plain.setDevicePixelRatio(1);
  QImageWriter writer(&buf, "PNG");
  writer.setQuality(kPngQuality);
  if (!writer.write(plain)) bytes.clear();
  return bytes;
}

bool SnipWindowController::writePasteboard(const QByteArray& png) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb || png.isEmpty()) return false;
  const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  auto attempt = [&] {
    auto* m = new QMimeData;
    m->setData(QStringLiteral("image/png"), png);
    cb->setMimeData(m);
    return x11 ? cb->ownsClipboard() : cb->mimeData() == m;
  };
  bool ok = attempt();
  if (!ok) {
    cb->clear();
    ok = attempt();
  }
  QtHost::wake();
  return ok;
}

void SnipWindowController::onOK() { beginGrab(false); }

void SnipWindowController::saveCaptureImage() { beginGrab(true); }

// OK and save take the picture the same way: tools away, text committed, then
// the grab in a later turn so the view has repainted without them.
void SnipWindowController::beginGrab(bool forSave) {
  drawType = SnipDrawTypeNone;
  setCaptureState(SnipCaptureStateAnnotating);
  if (snipView) {
    snipView->hideTip();
    snipView->hideToolkit();
    snipView->hideColorSelect();
    snipView->DisableTextField();
    snipView->removeToolsView();
    snipView->update();
  }
  hideAmplifier();
  QTimer::singleShot(0, this, [this, forSave] { finishGrab(forSave); });
}

void SnipWindowController::finishGrab(bool forSave) {
  NSRect g = grabRect();
  snipLog(forSave ? "saveCaptureImage: {{%.0f, %.0f}, {%.0f, %.0f}}" : "onOK: {{%.0f, %.0f}, {%.0f, %.0f}}", g.x(), g.y(),
          g.w(), g.h());
  snipLog("dispatch_after ...");
  QImage img = grabImage();
  QByteArray png = encodePng(img);
  SnipUserInfo info;
  if (forSave) {
    if (png.isEmpty()) {
      snipLog("获取的图片内容为空");
    } else {
      writePasteboard(png);
      info.hasImage = true;
      info.image = img;
    }
  } else {
    info.hasSuccess = true;
    if (png.isEmpty()) {
      snipLog("获取图像失败");
      info.success = false;
    } else {
      info.success = writePasteboard(png);
    }
  }
  QPointer<SnipWindowController> self(this);
  clearContent();
  if (window_) window_->orderOut();
  // Without an image (or without the clipboard) the session ends with false.
  SnipNotificationCenter::defaultCenter().post(kNotifyExitCapture, info);
}

void SnipWindowController::savePathViewToNSImage() {
  if (snipView) snipView->setMosicaLayer(grabRect());
}
