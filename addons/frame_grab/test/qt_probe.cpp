// Test-only add-on that settles how Qt lives inside node: a window shown and
// closed from the host's loop, a PNG encoded by Qt inside node, and no
// QApplication without a display.
//
//   const probe = require(process.env.KX_ADDON_QT_PROBE);
//   probe.start() -> bool; probe.showWindow(ms, cb); probe.encodePng(w, h) -> Buffer
#include <nan.h>

#include <QBuffer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "frame_grab/node_qt_pump.h"
#include "frame_grab/qt_host.h"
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

NAN_MODULE_INIT(Init) {
  Nan::SetMethod(target, "start", Start);
  Nan::SetMethod(target, "showWindow", ShowWindow);
  Nan::SetMethod(target, "encodePng", EncodePng);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(qt_probe, Init)
#pragma GCC diagnostic pop
