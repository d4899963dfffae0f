/*
 * Holds, in one static instance, the folder that images are read from and the top-level windows
 * seen at a session's start. setBundlePath checks and resolves the folder that
 * getImageFromResource later reads. GetWindowList asks the X server, through Qt's native X11
 * interface, for the windows under the first root and converts their bounds into global points.
 */
#include "frame_grab/snip_comman.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_window_list.h"

SnipComman& SnipComman::sharedInstance() {
  static SnipComman instance;
  return instance;
}

bool SnipComman::setBundlePath(const QString& path) {
  QFileInfo info(path);
  if (path.isEmpty() || !info.isDir()) {
    resourcePath_.reset();
    return false;
  }
  QDir dir(info.absoluteFilePath());
  resourcePath_ = dir.exists("Contents/Resources") ? dir.filePath("Contents/Resources") : dir.absolutePath();
  return true;
}

QImage SnipComman::getImageFromResource(const QString& name) const {
  // Names with a slash are refused, so only files directly in the resource folder can be read.
  if (!resourcePath_ || name.isEmpty() || name.contains('/')) return {};
  return QImage(QDir(*resourcePath_).filePath(name));
}

void SnipComman::GetWindowList() {
  arrayRect.clear();
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (!it.rem) return;
  // Display coordinates are taken from the primary screen's top-left corner.
  QPointF origin = SnipDesktop::toQtGlobal(NSPoint{0, SnipDesktop::primaryHeight()});
  double H = SnipDesktop::primaryHeight();
  for (const auto& w : snipQueryWindows(c, it.data->root)) {
    // Bounds are shifted so that the primary screen's top-left corner is 0, 0 before they are
    // converted with the primary height H.
    NSRect display(w.bounds.x() - origin.x(), w.bounds.y() - origin.y(), w.bounds.w(), w.bounds.h());
    arrayRect.push_back({SnipUtil::cgWindowRectToScreenRect(display, H), w.layer});
  }
}
