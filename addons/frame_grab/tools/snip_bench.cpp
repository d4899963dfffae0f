// Bench tool of the capture tool at 1920 x 1080 on Qt's offscreen platform:
//   frame_grab_bench [iterations]
// - update: one throttled view update (clip of the selection and repaint of the
//   capture window, darkened background included), target <= 8 ms;
// - start: session start (snapshot, darkened background, windows), target <= 150 ms;
// - ok: OK of a full-screen selection (render, PNG, clipboard), target <= 250 ms.
// Prints the median and the 95th percentile of each. With FRAMEGRAB_BENCH_XCB=1
// it runs on the X server named by DISPLAY (a 1920 x 1080 Xvfb) and the start
// includes Qt's real grab of the screen.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_manager.h"
#include "testing/bench_stats.h"

using kx::testing::milliseconds;
using kx::testing::percentile;
using Clock = std::chrono::steady_clock;

namespace {
QImage screenImage() {
  QImage img(1920, 1080, QImage::Format_ARGB32);
  for (int y = 0; y < img.height(); y++) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); x++) line[x] = qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255);
  }
  return img;
}

void report(const char* name, const std::vector<double>& ms, double target) {
  std::printf("%-7s median %7.2f ms  p95 %7.2f ms  (target <= %.0f ms, %zu runs)\n", name, percentile(ms, 0.5),
              percentile(ms, 0.95), target, ms.size());
}
}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  QTemporaryDir dir;
  QString config = dir.filePath("screens.json");
  QFile f(config);
  f.open(QIODevice::WriteOnly);
  f.write(R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1}]})");
  f.close();
  const bool x11 = qEnvironmentVariableIntValue("FRAMEGRAB_BENCH_XCB") == 1;
  if (!x11) qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
  qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
  QApplication app(argc, argv);
  const QImage screen = screenImage();
  if (!x11) SnipDesktop::setSnapshotSource([&](const SnipScreen&) { return screen; });

  std::vector<double> start, update, ok;
  for (int i = 0; i < n; i++) {
    SnipManager m;
    SnipDesktop::noteMouseLocation({960, 540});
    auto t0 = Clock::now();
    m.startCapture([](bool) {});
    QCoreApplication::processEvents();
    start.push_back(milliseconds(Clock::now() - t0));

    SnipWindowController* c = m.windowControllerArray.front();
    SnipWindow* w = c->window();
    QImage target(w->size(), QImage::Format_ARGB32_Premultiplied);
    for (int k = 0; k < 5; k++) {
      c->captureWindowRect = NSRect(100 + 37 * k, 80 + 11 * k, 900 + k, 600 - k);
      auto t1 = Clock::now();
      c->snipView->image = c->originImage;
      c->snipView->drawingRect = c->captureWindowRect;
      w->render(&target);
      update.push_back(milliseconds(Clock::now() - t1));
    }

    c->captureWindowRect = NSRect(0, 0, 1920, 1080);
    c->snipView->drawingRect = c->captureWindowRect;
    auto t2 = Clock::now();
    QImage img = c->grabImage();
    QByteArray png = SnipWindowController::encodePng(img);
    bool written = SnipWindowController::writePasteboard(png);
    ok.push_back(milliseconds(Clock::now() - t2));
    if (!written || png.isEmpty()) std::fprintf(stderr, "OK produced no clipboard item\n");
    m.TerminationCapture();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  report("update", update, 8);
  report("start", start, 150);
  report("ok", ok, 250);
  return 0;
}
