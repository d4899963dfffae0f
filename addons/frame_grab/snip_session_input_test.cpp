// A session's keyboard and pointer edges on the offscreen platform: the undo
// chord, tool tips while another window is active, the magnifier while the
// pointer is on another screen, Return before any mouse event, and the cursor
// at the end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>

#include "test/session_fixture.h"

namespace {

void pointerTo(NSPoint p) { QCursor::setPos(SnipDesktop::toQtGlobal(p).toPoint()); }

// Counts the events of one type that reach a widget.
struct EventCounter : QObject {
  QEvent::Type type;
  int count = 0;
  explicit EventCounter(QEvent::Type t) : type(t) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == type) count++;
    return false;
  }
};

}  // namespace

TEST(SessionInput, UndoIsCtrlZAndNoOtherChord) {
  struct Row {
    Qt::KeyboardModifiers mods;
    int undos;
  };
  const Row rows[] = {
      {Qt::ControlModifier, 1},
      {Qt::ControlModifier | Qt::ShiftModifier, 0},
      {Qt::ControlModifier | Qt::AltModifier, 0},
      {Qt::MetaModifier, 0},
      {Qt::NoModifier, 0},
  };
  SessionFixture f;
  for (const Row& r : rows) {
    int undos = 0;
    auto token = SnipNotificationCenter::defaultCenter().addObserver(kNotifyUndoKeyDown, &undos,
                                                                    [&](const SnipUserInfo&) { undos++; });
    QTest::keyClick(f.c(0)->window(), Qt::Key_Z, r.mods);
    SnipNotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(undos, r.undos) << "modifiers " << r.mods.toInt();
  }
}

TEST(SessionInput, HeldCtrlZUndoesOncePerPress) {
  SessionFixture f;
  int undos = 0;
  auto token = SnipNotificationCenter::defaultCenter().addObserver(kNotifyUndoKeyDown, &undos,
                                                                  [&](const SnipUserInfo&) { undos++; });
  QWidget* w = f.c(0)->window();
  QKeyEvent first(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, "z", false);
  QApplication::sendEvent(w, &first);
  for (int i = 0; i < 5; i++) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, "z", true);
    QApplication::sendEvent(w, &repeat);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::ControlModifier, "z", false);
  QApplication::sendEvent(w, &release);
  QKeyEvent second(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, "z", false);
  QApplication::sendEvent(w, &second);
  SnipNotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(undos, 2);
}

TEST(SessionInput, ToolTipsShowWhileAnotherWindowIsActive) {
  SessionFixture f;
  f.select(0, {100, 500}, {700, 100});
  ImageButton* rect = f.c(0)->snipView->toolContainer->rectButton;
  ASSERT_TRUE(rect->isVisible());
  ASSERT_FALSE(rect->toolTip().isEmpty());
  QWidget other;
  other.setGeometry(1100, 50, 100, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, 2000));
  ASSERT_FALSE(f.c(0)->window()->isActiveWindow());
  EventCounter tips(QEvent::ToolTip);
  rect->installEventFilter(&tips);
  QTest::mouseMove(rect, rect->rect().center());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tips.count > 0; }, 3000));
  rect->removeEventFilter(&tips);
}

TEST(SessionInput, MagnifierHiddenWhileThePointerIsOnAnotherScreen) {
  SessionFixture f;
  AmplifierView* amp = f.c(0)->amplifierView;
  ASSERT_TRUE(amp);
  pointerTo({500, 350});
  f.move(0, {500, 350});
  ASSERT_TRUE(amp->isVisible());
  // A leave while the pointer is still on this screen changes nothing.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(f.c(0)->window(), &leave);
  EXPECT_TRUE(amp->isVisible());
  // Over to the second screen: the first window hears a leave, then nothing.
  pointerTo({1400, 300});
  QCoreApplication::sendEvent(f.c(0)->window(), &leave);
  f.move(1, {1400, 300});
  EXPECT_FALSE(amp->isVisible());
  EXPECT_TRUE(f.c(1)->amplifierView->isVisible());
  // Back on the first screen its magnifier follows the pointer again.
  pointerTo({520, 360});
  f.move(0, {520, 360});
  EXPECT_TRUE(amp->isVisible());
}

TEST(SessionInput, ReturnBeforeAnyMouseEventTakesTheScreenUnderThePointerNow) {
  SessionFixture f;
  // The first session's last mouse event was on the primary screen.
  f.move(0, {500, 350});
  f.manager.TerminationCapture();
  f.settle();
  // Between sessions the pointer went to the second screen; no event tells the tool.
  pointerTo({1400, 300});
  SessionFixture::calls = 0;
  f.manager.startCapture(&SessionFixture::result);
  f.settle();
  SnipNotificationCenter::defaultCenter().post(kNotifyEnterKeyDown);
  EXPECT_EQ(f.c(1)->captureState, SnipCaptureStateAnnotating);
  EXPECT_EQ(f.c(0)->captureState, SnipCaptureStateHover);
  EXPECT_TRUE(QTest::qWaitFor([] { return SessionFixture::calls == 1; }, 2000));
}

TEST(SessionInput, EveryEndingLeavesTheArrowOnTheCaptureWindows) {
  for (bool fromWindow : {false, true}) {
    SessionFixture f;
    QPointer<SnipWindow> w = f.c(0)->window();
    w->setCursor(Qt::CrossCursor);  // as the mosaic tool's cursor would be
    if (fromWindow) {
      SnipNotificationCenter::defaultCenter().post(kNotifyExitCapture);
    } else {
      f.manager.TerminationCapture();
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor) << (fromWindow ? "Esc" : "termination");
  }
}
