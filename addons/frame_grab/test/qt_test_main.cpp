// GoogleTest main for the capture tool's offscreen tests: one QApplication on
// Qt's offscreen platform with two screens side by side (a 1000 x 700 primary
// and an 800 x 600 second screen to its right, tops aligned).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir dir;
  QString config = dir.filePath("screens.json");
  QFile f(config);
  f.open(QIODevice::WriteOnly);
  f.write(R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": false, "screens": [
    {"name": "primary", "x": 0, "y": 0, "width": 1000, "height": 700, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "second", "x": 1000, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  f.close();
  qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
