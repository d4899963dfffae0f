#pragma once
// Process-wide holder of the tool's resource folder and of the window list
// taken at the start of a session.
#include <QImage>
#include <QString>

#include <optional>
#include <vector>

#include "frame_grab/snip_geometry.h"

struct SnipWindowEntry {
  NSRect rect;  // global points
  int32_t layer = 0;
};

class SnipComman {
 public:
  static SnipComman& sharedInstance();

  // The folder must exist; images are then read from its Contents/Resources
  // (a bundle), or from the folder itself when it has none.
  bool setBundlePath(const QString& path);
  QString resourcePath() const { return resourcePath_.value_or(QString()); }
  QImage getImageFromResource(const QString& name) const;  // null without bundle or file

  // Refills arrayRect from the X server (empty without one).
  void GetWindowList();
  std::vector<SnipWindowEntry> arrayRect;

 private:
  std::optional<QString> resourcePath_;
};
