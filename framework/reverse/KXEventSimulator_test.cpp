// The event simulator's operations as the events they post, with a recording
// injector in place of XTest.
#include <gtest/gtest.h>

#include "base/run_loop.h"
#include "base/settings.h"
#include "reverse/KXEventSimulator.h"
#include "testing/fake_event_injector.h"
#include "testing/test_env.h"

namespace {

using kx::testing::RecordingEventInjector;
using Lines = std::vector<std::string>;

class EventSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::setEventInjectorForTesting(injector);
    KXEventSimulator::resetCapsLockForTesting();
  }
  void TearDown() override {
    kx::RunLoop::main().drain();
    kx::RunLoop::main().setVirtualTime(false);
    kx::platform::setEventInjectorForTesting(nullptr);
  }
  std::shared_ptr<RecordingEventInjector> injector = std::make_shared<RecordingEventInjector>();
};

TEST_F(EventSimulatorTest, LeftClickReleasesOneTenthOfASecondLaterAtThePressPoint) {
  auto& loop = kx::RunLoop::main();
  loop.setVirtualTime(true);
  KXEventSimulator::mouseLeftButtonClickAtPoint({10, 20});
  KXEventSimulator::mouseLeftButtonMovedAtPoint({300, 400});  // in between: the release stays at (10, 20)
  EXPECT_EQ(injector->lines(), (Lines{"down 1 (10,20) b0 c1", "move 5 (300,400) b0 c1"}));
  loop.advance(0.099);
  EXPECT_EQ(injector->events().size(), 2u);
  loop.advance(0.002);
  EXPECT_EQ(injector->lines(), (Lines{"down 1 (10,20) b0 c1", "move 5 (300,400) b0 c1", "up 2 (10,20) b0 c1"}));
}

TEST_F(EventSimulatorTest, MouseOperationsPostTheirEvents) {
  struct Case {
    const char* name;
    std::function<void()> call;
    Lines want;
  };
  const KXPoint p{5, 6};
  const Case cases[] = {
      {"double click", [&] { KXEventSimulator::mouseLeftButtonDoubleClickAtPoing(p); },
       {"down 1 (5,6) b0 c2", "up 2 (5,6) b0 c2"}},
      {"right click", [&] { KXEventSimulator::mouseRightButtonClickAtPoint(p); },
       {"down 3 (5,6) b1 c1", "up 4 (5,6) b1 c1"}},
      {"left drag", [&] { KXEventSimulator::mouseLeftButtonDraggedAtPoint(p); }, {"drag 6 (5,6) b0 c1"}},
      {"right drag", [&] { KXEventSimulator::mouseRightButtonDraggedAtPoint(p); }, {"drag 7 (5,6) b1 c1"}},
      {"motion 1", [&] { KXEventSimulator::mouseMotionAtPoint(p, 1); }, {"drag 6 (5,6) b0 c1"}},
      {"motion 2", [&] { KXEventSimulator::mouseMotionAtPoint(p, 2); }, {}},
      {"motion 3", [&] { KXEventSimulator::mouseMotionAtPoint(p, 3); }, {"move 5 (5,6) b0 c1"}},
      {"motion 4", [&] { KXEventSimulator::mouseMotionAtPoint(p, 4); }, {"drag 7 (5,6) b1 c1"}},
      {"click key 3 down", [&] { KXEventSimulator::mouseClickAtPoint(p, 3, true, false); }, {"down 3 (5,6) b1 c1"}},
      {"click key 3 up", [&] { KXEventSimulator::mouseClickAtPoint(p, 3, false, true); }, {"up 4 (5,6) b1 c1"}},
      {"click key 1 up", [&] { KXEventSimulator::mouseClickAtPoint(p, 1, false, false); }, {"up 2 (5,6) b0 c1"}},
      {"click key 1 double down", [&] { KXEventSimulator::mouseClickAtPoint(p, 1, true, true); },
       {"down 1 (5,6) b0 c2", "up 2 (5,6) b0 c2"}},
      {"click key 1 double up", [&] { KXEventSimulator::mouseClickAtPoint(p, 1, false, true); }, {}},
      {"click key 2", [&] { KXEventSimulator::mouseClickAtPoint(p, 2, true, false); }, {}},
  };
  for (auto& c : cases) {
    injector->clear();
    c.call();
    EXPECT_EQ(injector->lines(), c.want) << c.name;
  }
}

TEST_F(EventSimulatorTest, ScrollOperationsPostPixelAndLineUnits) {
  struct Case {
    const char* name;
    std::function<void()> call;
    Lines want;
  };
  const Case cases[] = {
      {"up 7", [] { KXEventSimulator::mouseScrollUpPixel(7); }, {"scroll px 1 (7,0)"}},
      {"down 0", [] { KXEventSimulator::mouseScrollDownPixel(0); }, {"scroll px 1 (0,0)"}},
      {"down 7", [] { KXEventSimulator::mouseScrollDownPixel(7); }, {"scroll px 1 (-7,0)"}},
      {"right 3", [] { KXEventSimulator::mouseScrollRightPixel(3); }, {"scroll px 2 (0,3)"}},
      {"left 3", [] { KXEventSimulator::mouseScrollLeftPixel(3); }, {"scroll px 2 (0,-3)"}},
      {"wheel (1,1)", [] { KXEventSimulator::mouseWheelScrollXPixel(1, 1); }, {"scroll line 1 (-3,0)"}},
      {"wheel (1,0)", [] { KXEventSimulator::mouseWheelScrollXPixel(1, 0); }, {"scroll line 2 (0,-3)"}},
      {"wheel (0,-1)", [] { KXEventSimulator::mouseWheelScrollXPixel(0, -1); }, {"scroll line 1 (3,0)"}},
      {"wheel (0,0)", [] { KXEventSimulator::mouseWheelScrollXPixel(0, 0); }, {}},
  };
  for (auto& c : cases) {
    injector->clear();
    c.call();
    EXPECT_EQ(injector->lines(), c.want) << c.name;
  }
}

TEST_F(EventSimulatorTest, ChordsPostTheirKeysInOrderWithOnlyTheNonCoalescedFlag) {
  KXEventSimulator::zoomOut();
  EXPECT_EQ(injector->lines(), (Lines{"key 59 down", "scroll px 1 (-20,0)", "key 59 up"}));
  for (auto& e : injector->events())
    if (e.type != kx::platform::InputEventType::ScrollWheel) {
      EXPECT_EQ(e.flags, 0x100u);
    }
  injector->clear();
  KXEventSimulator::zoomIn();
  EXPECT_EQ(injector->lines(), (Lines{"key 59 down", "scroll px 1 (20,0)", "key 59 up"}));
  injector->clear();
  KXEventSimulator::commadAndH();
  KXEventSimulator::rotateLeft();
  KXEventSimulator::rotateRight();
  EXPECT_EQ(injector->lines(), (Lines{"key 55 down", "key 4 down", "key 4 up", "key 55 up",  //
                                      "key 55 down", "key 37 down", "key 37 up", "key 55 up",  //
                                      "key 55 down", "key 15 down", "key 15 up", "key 55 up"}));
  injector->clear();
  KXEventSimulator::keyLeftArrowDown();
  KXEventSimulator::keyRightArrowUp();
  KXEventSimulator::keyEscapeDown();
  KXEventSimulator::keyPlusDown();
  KXEventSimulator::keyMinusUp();
  EXPECT_EQ(injector->lines(), (Lines{"key 126 down", "key 125 up", "key 53 down", "key 69 down", "key 78 up"}));
  injector->clear();
  KXEventSimulator::zoomOut2();
  EXPECT_EQ(injector->lines(), (Lines{"magnify"}));
}

TEST_F(EventSimulatorTest, KeyboardByKeyNumber) {
  struct Case {
    int32_t key;
    bool down;
    bool handled;
    Lines want;
  };
  const Case cases[] = {
      {97, true, true, {"key 0 down"}},                // a
      {'z', false, true, {"key 6 up"}},
      {'0', true, true, {"key 29 down"}},
      {'\\', true, true, {"key 42 down"}},
      {13, true, true, {"key 36 down"}},               // Return
      {127, true, true, {"key 117 down"}},             // Delete is forward delete
      {0x400000E2, true, true, {"key 55 down"}},       // left Alt → Command
      {0x400000E3, true, true, {"key 58 down"}},       // left GUI → Option
      {0x400000E7, false, true, {"key 61 up"}},
      {0x4000003A, true, true, {"key 122 down"}},      // F1
      {0x40000045, true, true, {"key 111 down"}},      // F12
      {0x40000062, true, true, {"key 82 down"}},       // keypad 0
      {0x40000049, true, true, {"key 114 down"}},      // Insert → Help
      {0x40000050, true, true, {"key 123 down"}},      // Left
      {0x40000065, true, true, {"down 3 (800,500) b1 c1"}},
      {0x40000065, false, true, {"up 4 (800,500) b1 c1"}},
      {200, true, false, {}},
      {'A', true, false, {}},                          // upper case is not a key number
      {0x40000064, true, false, {}},
      {0, true, false, {}},
  };
  for (auto& c : cases) {
    injector->clear();
    EXPECT_EQ(KXEventSimulator::keyboardWithKey(c.key, c.down, false), c.handled) << c.key;
    EXPECT_EQ(injector->lines(), c.want) << c.key;
    for (auto& e : injector->events())
      if (e.type == kx::platform::InputEventType::KeyDown) {
        EXPECT_EQ(e.flags, 0u);
      }
  }
}

TEST_F(EventSimulatorTest, CapsLockTogglesOnPressesOnly) {
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000039, true, false));
  EXPECT_FALSE(KXEventSimulator::keyboardWithKey(0x40000039, false, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000039, true, false));
  EXPECT_EQ(injector->lines(), (Lines{"key 57 down", "key 57 up"}));
}

TEST_F(EventSimulatorTest, ApplicationChecksLookAtTheActiveWindowOnly) {
  kx::testing::ScopedSettingsRoot settings;
  struct Case {
    std::optional<std::string> cls;
    bool presentation, office;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"libreoffice-impress", true, false},
      {"wpp", true, true},
      {"libreoffice-writer", false, true},
      {"LibreOffice-Impress", false, false},  // exact and case-sensitive
      {"xterm", false, false},
  };
  for (auto& c : cases) {
    injector->setActiveWindowClass(c.cls);
    EXPECT_EQ(KXEventSimulator::isActivePPTOrKeynoteApp(), c.presentation) << c.cls.value_or("none");
    EXPECT_EQ(KXEventSimulator::isMicOfficeSoftWare(), c.office) << c.cls.value_or("none");
  }
  // The classes come from the settings.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("eventSimulator.windowClass.com.apple.iWork.Keynote",
                                                      kx::Value(std::string("xterm")));
  injector->setActiveWindowClass("xterm");
  EXPECT_TRUE(KXEventSimulator::isActivePPTOrKeynoteApp());
  EXPECT_EQ(KXEventSimulator::applicationIdentifierForWindowClass("xterm"), "com.apple.iWork.Keynote");
}

}  // namespace
