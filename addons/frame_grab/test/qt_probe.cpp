// Test-only add-on that settles how Qt lives inside node: a window shown and
// closed from the host's loop, a PNG encoded by Qt inside node, and no
// QApplication without a display. It also runs a capture session driven
// straight through its first screen's controller, and counts paints and pump
// turns, for the idle bench (tools/idle_bench.js).
//
//   const probe = require(process.env.KX_ADDON_QT_PROBE);
//   probe.start() -> bool; probe.showWindow(ms, cb); probe.encodePng(w, h) -> Buffer
//   probe.captureStart(synthetic); probe.captureSelect(x1, y1, x2, y2);
//   probe.captureStroke(toolTag, x1, y1, x2, y2); probe.captureOk(); probe.captureEnd();
//   probe.captureInfo() -> {working, state, result, windows, ownsClipboard, windowDeleted}
//   probe.counters() -> {paints, pumpTurns}
// Points are global screen points, y up from the primary screen's bottom.
#include <nan.h>

#include <QApplication>
#include <QBuffer>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "frame_grab/node_qt_pump.h"
#include "frame_grab/qt_host.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_manager.h"
#include "support/js_callback.h"
#include "support/v8_task_service.h"

namespace {

std::unique_ptr<V8TaskService> g_queue;

NAN_METHOD(Start) { info.GetReturnValue().Set(frame_grab::attachQtToNode(info.GetIsolate())); }

NAN_METHOD(ShowWindow) {
  if (!QtHost::available() || info.Length() < 2 || !info[1]->IsFunction()) return;
  int ms = Nan::To<int>(info[0]).FromMaybe(50);
  auto cb = std::make_shared<kx::addon::JsCallback>();
  cb->Set(info[1].As<v8::Function>());
  if (!g_queue) g_queue = std::make_unique<V8TaskService>();
  auto* w = new QWidget;
  w->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->resize(200, 100);
  w->show();
  QtHost::wake();
  bool shown = w->isVisible();
  QTimer::singleShot(ms, w, [w, cb, shown] {
    w->close();
    w->deleteLater();
    g_queue->PostTask([cb, shown] {
      Nan::HandleScope scope;
      v8::Local<v8::Value> argv[] = {Nan::New(shown)};
      cb->Call(1, argv);
      // The queue's handle holds the loop: drop it once nothing is pending.
      g_queue->Close();
    });
  });
}

NAN_METHOD(EncodePng) {
  if (!QtHost::available()) return;
  int w = Nan::To<int>(info[0]).FromMaybe(16), h = Nan::To<int>(info[1]).FromMaybe(16);
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return;
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) img.setPixel(x, y, qRgb(x & 255, y & 255, (x * 7 + y * 13) & 255));
  }
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return;
  info.GetReturnValue().Set(Nan::CopyBuffer(bytes.constData(), uint32_t(bytes.size())).ToLocalChecked());
}

struct PaintCounter : QObject {
  uint64_t paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) paints++;
    return false;
  }
};
PaintCounter* g_paints = nullptr;
std::unique_ptr<SnipManager> g_manager;
int g_result = -1;
// The first screen's capture window: deleted (later) when its session ends.
QPointer<QWidget> g_firstWindow;

void onResult(bool ok) { g_result = ok ? 1 : 0; }

SnipWindowController* firstController() {
  if (!g_manager || g_manager->windowControllerArray.empty()) return nullptr;
  return g_manager->windowControllerArray.front();
}

double arg(Nan::NAN_METHOD_ARGS_TYPE info, int i) { return Nan::To<double>(info[i]).FromMaybe(0); }

NAN_METHOD(CaptureStart) {
  if (!QtHost::available()) return;
  if (!g_paints) {
    g_paints = new PaintCounter;
    qApp->installEventFilter(g_paints);
  }
  if (Nan::To<bool>(info[0]).FromMaybe(false)) {
    // A platform without a screen to grab (offscreen): a patterned snapshot.
    SnipDesktop::setSnapshotSource([](const SnipScreen& s) {
      QImage img(int(s.frame.w()), int(s.frame.h()), QImage::Format_ARGB32);
      for (int y = 0; y < img.height(); y++) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); x++) line[x] = qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255);
      }
      return img;
    });
  }
  if (g_manager) g_manager->TerminationCapture();
  g_manager = std::make_unique<SnipManager>();
  g_result = -1;
  g_manager->startCapture(&onResult);
  if (SnipWindowController* c = firstController()) g_firstWindow = c->window();
}

NAN_METHOD(CaptureSelect) {
  SnipWindowController* c = firstController();
  if (!c) return;
  NSPoint a{arg(info, 0), arg(info, 1)}, b{arg(info, 2), arg(info, 3)};
  SnipDesktop::noteMouseLocation(a);
  c->mouseMoved({1});
  c->mouseDown({1});
  SnipDesktop::noteMouseLocation({(a.x + b.x) / 2, (a.y + b.y) / 2});
  c->mouseDragged({1});
  SnipDesktop::noteMouseLocation(b);
  c->mouseDragged({1});
  c->mouseUp({1});
  QtHost::wake();
}

NAN_METHOD(CaptureStroke) {
  SnipWindowController* c = firstController();
  if (!c) return;
  c->onToolClick(long(arg(info, 0)));
  NSPoint a{arg(info, 1), arg(info, 2)}, b{arg(info, 3), arg(info, 4)};
  SnipDesktop::noteMouseLocation(a);
  c->mouseDown({1});
  for (int k = 1; k <= 8; k++) {
    SnipDesktop::noteMouseLocation({a.x + (b.x - a.x) * k / 8, a.y + (b.y - a.y) * k / 8});
    c->mouseDragged({1});
  }
  c->mouseUp({1});
  QtHost::wake();
}

NAN_METHOD(CaptureOk) {
  if (SnipWindowController* c = firstController()) c->onOK();
  QtHost::wake();
}

NAN_METHOD(CaptureEnd) {
  if (g_manager) g_manager->TerminationCapture();
  // Outside every handler of the session: it may go now.
  g_manager.reset();
  SnipDesktop::setSnapshotSource(nullptr);
  SnipDesktop::clearNotedMouseLocation();
  QtHost::wake();
}

NAN_METHOD(CaptureInfo) {
  v8::Local<v8::Object> o = Nan::New<v8::Object>();
  SnipWindowController* c = firstController();
  Nan::Set(o, Nan::New("working").ToLocalChecked(), Nan::New(g_manager && g_manager->isWorking));
  Nan::Set(o, Nan::New("state").ToLocalChecked(), Nan::New(c ? int(c->captureState) : -1));
  Nan::Set(o, Nan::New("result").ToLocalChecked(), Nan::New(g_result));
  Nan::Set(o, Nan::New("windows").ToLocalChecked(), Nan::New(QtHost::hasLiveWindows()));
  Nan::Set(o, Nan::New("ownsClipboard").ToLocalChecked(), Nan::New(QtHost::ownsClipboard()));
  Nan::Set(o, Nan::New("windowDeleted").ToLocalChecked(), Nan::New(g_firstWindow.isNull()));
  info.GetReturnValue().Set(o);
}

NAN_METHOD(Counters) {
  v8::Local<v8::Object> o = Nan::New<v8::Object>();
  Nan::Set(o, Nan::New("paints").ToLocalChecked(), Nan::New(double(g_paints ? g_paints->paints : 0)));
  Nan::Set(o, Nan::New("pumpTurns").ToLocalChecked(), Nan::New(double(frame_grab::pumpTurns())));
  info.GetReturnValue().Set(o);
}

NAN_MODULE_INIT(Init) {
  Nan::SetMethod(target, "start", Start);
  Nan::SetMethod(target, "showWindow", ShowWindow);
  Nan::SetMethod(target, "encodePng", EncodePng);
  Nan::SetMethod(target, "captureStart", CaptureStart);
  Nan::SetMethod(target, "captureSelect", CaptureSelect);
  Nan::SetMethod(target, "captureStroke", CaptureStroke);
  Nan::SetMethod(target, "captureOk", CaptureOk);
  Nan::SetMethod(target, "captureEnd", CaptureEnd);
  Nan::SetMethod(target, "captureInfo", CaptureInfo);
  Nan::SetMethod(target, "counters", Counters);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(qt_probe, Init)
#pragma GCC diagnostic pop
