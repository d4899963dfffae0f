// Reverse control end to end under Xvfb: a connection session to the
// reference receiver asks for reverse control on its passthrough channel, the
// receiver answers with its rcPort and listens there, our socket connects
// (as the mirroring controller does), and a scripted stream of frames from
// the receiver arrives at an X client as button, motion, wheel and key
// events. The main monitor is put off the root's origin, so the mapping onto
// the captured screen shows.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "base/run_loop.h"
#include "base/settings.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "platform/event_injector.h"
#include "platform/x11_screen.h"
#include "platform/xtest_event_injector.h"
#include "reverse/KXEventSimulator.h"
#include "reverse/KXReverseCtrlSocket.h"
#include "reverse/reverse_test_support.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "testing/x_input_logger.h"
#include "testing/xvfb_fixture.h"

namespace {

using kx::Bytes;
using kx::testing::ReferenceReceiver;
using kx::testing::XInputLogger;
using kx::testing::XvfbFixture;
using Lines = std::vector<std::string>;
using namespace reverse_test;

// The main monitor: 640 × 720 at (640, 0), right of a second one.
constexpr int kMainX = 640, kMainW = 640, kMainH = 720;

struct SessionDelegate : ZWInnerNewCorvexConnectionDelegate {
  Waiter& w;
  explicit SessionDelegate(Waiter& waiter) : w(waiter) {}
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    w.push("session connected");
  }
  void innerNewCorvexConnectionOnError(ZWInnerNewCorvexConnection&, const kx::Error& e) override {
    w.push("session error " + std::to_string(e.code));
  }
};

// What the mirroring controller does with the receiver's answer.
struct ReverseControlStarter : ZWCorvexPassthReverseSocketControlDelegate {
  std::shared_ptr<KXReverseCtrlSocket> sock;
  std::string host;
  Waiter& w;
  ReverseControlStarter(std::shared_ptr<KXReverseCtrlSocket> s, std::string h, Waiter& waiter)
      : sock(std::move(s)), host(std::move(h)), w(waiter) {}
  void corvexPassthReverseSocketEventReverseControlBodyDic(ZWCorvexPassthReverseSocket&,
                                                           const kx::Dictionary& body) override {
    auto port = body.contains("rcPort") ? body.at("rcPort").integerValue() : 0;
    auto status = body.contains("status") ? body.at("status").integerValue() : -1;
    w.push("rcPort " + std::to_string(port));
    if (port != 0 && status == 0) sock->connectToServerWithIp(host, port);
  }
};

struct SocketDelegate : KXReverseCtrlSocketDelegate {
  Waiter& w;
  explicit SocketDelegate(Waiter& waiter) : w(waiter) {}
  void reverseCtrlSocketConnectSucceedToHost(KXReverseCtrlSocket&, const std::string&, uint16_t) override {
    w.push("rc connected");
  }
  void reverseCtrlSocketDisconnect(KXReverseCtrlSocket&) override { w.push("rc disconnected"); }
};

std::string at(double fx, double fy) {
  return kx::format("(%d,%d)", int(std::lround(kMainX + fx * kMainW)), int(std::lround(fy * kMainH)));
}

class ReverseCtrlXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb = XvfbFixture::start(kMainX + kMainW, kMainH, &why);
    if (!xvfb) GTEST_SKIP() << why;
    std::string out;
    ASSERT_TRUE(xvfb->setMonitors({{"MAIN", kMainX, 0, kMainW, kMainH}, {"SIDE", 0, 0, kMainX, kMainH}}, &out))
        << out;
    logger = XInputLogger::open(xvfb->display(), &why);
    ASSERT_TRUE(logger) << why;
    kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb->display()));
    injector = std::make_shared<kx::platform::XTestEventInjector>(xvfb->display());
    ASSERT_TRUE(injector->isAvailable());
    kx::platform::setEventInjectorForTesting(injector);
  }
  void TearDown() override {
    kx::RunLoop::main().sync([&] {
      if (session) session->disConnect();
      session.reset();
    });
    if (sock) sock->disconnectSocket();
    kx::RunLoop::main().sync([&] { sock.reset(); });
    kx::RunLoop::main().drain();
    kx::platform::setEventInjectorForTesting(nullptr);
    kx::platform::setScreenSystemForTesting(nullptr);
  }

  kx::testing::ScopedSettingsRoot settings;
  std::unique_ptr<XvfbFixture> xvfb;
  std::unique_ptr<XInputLogger> logger;
  std::shared_ptr<kx::platform::XTestEventInjector> injector;
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<KXReverseCtrlSocket> sock;
};

TEST_F(ReverseCtrlXvfbTest, ReceiverStreamBecomesXInput) {
  ReferenceReceiver rx({"--passth-rc-port", "0"});
  ASSERT_TRUE(rx.started());
  Waiter w;
  sock = std::make_shared<KXReverseCtrlSocket>();
  auto sockDelegate = std::make_shared<SocketDelegate>(w);
  sock->delegate = sockDelegate;
  auto starter = std::make_shared<ReverseControlStarter>(sock, "127.0.0.1", w);
  auto sessionDelegate = std::make_shared<SessionDelegate>(w);
  kx::RunLoop::main().sync([&] {
    auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
    m->ipAddress = "127.0.0.1";
    m->devicemac = "AA:BB:CC:DD:EE:FF";
    m->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
    m->apkModel->corvexport = rx.port();
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionDelegate);
    session->passthConnection()->passthReverseSocket()->controlDelegate = starter;
    session->connectWithInnerCorvexDeviceModel(m);
  });
  ASSERT_TRUE(w.waitFor("session connected", 1, std::chrono::seconds(60))) << testing::PrintToString(w.snapshot());
  kx::RunLoop::main().sync([&] { session->passthConnection()->passthPositiveSocket()->passthEventReverseControl(); });
  ASSERT_TRUE(w.waitFor("rc connected", 1, std::chrono::seconds(30))) << testing::PrintToString(w.snapshot());
  ASSERT_TRUE(rx.waitFor("rc_connected"));

  // A tap in the middle of the main screen, sent in pieces cut at every byte.
  rx.send("rc-send " + hex(baseFrame({touch(0.5f, 0.5f, 1, 0)})) + " each");
  ASSERT_TRUE(logger->waitFor("release 1 " + at(0.5, 0.5)));
  EXPECT_EQ(logger->actions(), (Lines{"press 1 " + at(0.5, 0.5), "release 1 " + at(0.5, 0.5)}));
  logger->clear();

  // Press, drag and lift; then a right click with two fingers; all in one write.
  rx.send("rc-send " +
          hex(cat({baseFrame({touch(0.25f, 0.25f, 3, 0)}), baseFrame({touch(0.375f, 0.25f, 0, 1)}),
                   baseFrame({touch(0.5f, 0.25f, 3, 2)}),
                   baseFrame({touch(0.75f, 0.75f, 1, 2), touch(0.8f, 0.75f, 1, 2, 1)})})));
  ASSERT_TRUE(logger->waitFor("release 3 " + at(0.75, 0.75)));
  EXPECT_EQ(logger->actions(), (Lines{"press 1 " + at(0.25, 0.25), "release 1 " + at(0.5, 0.25),
                                      "press 3 " + at(0.75, 0.75), "release 3 " + at(0.75, 0.75)}));
  Lines lines = logger->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "motion " + at(0.375, 0.25)), lines.end())
      << testing::PrintToString(lines);
  logger->clear();

  // Two fingers moving up by 100 points: the travel leaves as wheel-down clicks
  // (40 points each, the rest kept); then a pinch that spreads: Control and
  // one wheel-up click.
  const float y0 = 0.5f, y1 = 0.5f - 100.0f / kMainH;
  auto two = [](float y, int8_t phase) { return baseFrame({touch(0.5f, y, 0, phase), touch(0.6f, y, 0, phase, 1)}); };
  rx.send("rc-send " + hex(cat({two(y0, 1), two(y1, 1), two(y1, 2), zoomFrame(1.5f)})));
  ASSERT_TRUE(logger->waitFor("key release Control_L"));
  EXPECT_EQ(logger->actions(),
            (Lines{"press 5 " + at(0.5, 0.5), "release 5 " + at(0.5, 0.5), "press 5 " + at(0.5, 0.5),
                   "release 5 " + at(0.5, 0.5), "key press Control_L", "press 4 " + at(0.5, 0.5),
                   "release 4 " + at(0.5, 0.5), "key release Control_L"}));
  logger->clear();

  // The receiver goes away while a button is held: the button comes up.
  rx.send("rc-send " + hex(baseFrame({touch(0.125f, 0.125f, 3, 0)})));
  ASSERT_TRUE(logger->waitFor("press 1 " + at(0.125, 0.125)));
  rx.send("rc-close");
  ASSERT_TRUE(w.waitFor("rc disconnected"));
  ASSERT_TRUE(logger->waitFor("release 1 " + at(0.125, 0.125)));
  EXPECT_FALSE(sock->isConnect());
}

TEST_F(ReverseCtrlXvfbTest, KeysAndTheActiveApplication) {
  KXEventSimulator::resetCapsLockForTesting();
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', true, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', false, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000052, true, false));  // Up
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000052, false, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x400000E2, true, false));  // left Alt: Command, Super here
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x400000E2, false, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000039, true, false));  // Caps Lock on, then off
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000039, true, false));
  KXEventSimulator::mouseLeftButtonDoubleClickAtPoing({700, 100});
  ASSERT_TRUE(logger->waitFor("key release Caps_Lock", 2));
  ASSERT_TRUE(logger->waitFor("release 1 (700,100)", 2));
  EXPECT_EQ(logger->actions(),
            (Lines{"key press a", "key release a", "key press Up", "key release Up", "key press Super_L",
                   "key release Super_L", "key press Caps_Lock", "key release Caps_Lock", "key press Caps_Lock",
                   "key release Caps_Lock", "press 1 (700,100)", "release 1 (700,100)", "press 1 (700,100)",
                   "release 1 (700,100)"}));

  EXPECT_FALSE(KXEventSimulator::isActivePPTOrKeynoteApp());
  logger->makeActive("libreoffice", "libreoffice-impress");
  EXPECT_TRUE(KXEventSimulator::isActivePPTOrKeynoteApp());
  EXPECT_FALSE(KXEventSimulator::isMicOfficeSoftWare());
  logger->makeActive("xterm", "XTerm");
  EXPECT_FALSE(KXEventSimulator::isActivePPTOrKeynoteApp());
  logger->clearActive();
  EXPECT_FALSE(KXEventSimulator::isActivePPTOrKeynoteApp());
}

// The keypad lines of what the X client saw, Num Lock's own key left out.
Lines keypadLines(const XInputLogger& logger) {
  Lines keys;
  for (auto& l : logger.actions())
    if (l.find("KP_") != std::string::npos) keys.push_back(l);
  return keys;
}

constexpr int32_t kKeypad7 = 0x4000005F, kKeypad8 = 0x40000060, kLeftShift = 0x400000E1;

// Keypad digits and the point type themselves whatever X's Num Lock state;
// with Shift held they type what the server's map gives for Shift (the
// cursor keys), read alike by applications (through XKB) and by the core
// rules. The keypad's Clear leaves Num Lock as it was.
TEST_F(ReverseCtrlXvfbTest, KeypadKeysTypeDigitsWhateverNumLock) {
  // Keypad 1 to 9, 0 and the point (usages 0x59 to 0x63), and what each
  // gives with Shift (the point has a key of its own in this map).
  const char* shifted[] = {"End", "Down", "Next", "Left", "Begin", "Right", "Home", "Up", "Prior", "Insert"};
  Lines digits, withShift;
  for (int usage = 0x59; usage <= 0x63; ++usage) {
    const int digit = (usage - 0x58) % 10;
    const std::string name = usage == 0x63 ? "KP_Decimal" : "KP_" + std::to_string(digit);
    const std::string cursor = usage == 0x63 ? "KP_Decimal" : std::string("KP_") + shifted[(digit + 9) % 10];
    for (const char* what : {"key press ", "key release "}) digits.push_back(what + name);
    withShift.push_back("key press " + cursor);
    withShift.push_back("key release " + name);  // Shift is up again at the release
  }
  struct Case {
    bool numLock, shift;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(kx::format("numLock %d shift %d", int(c.numLock), int(c.shift)));
    ASSERT_TRUE(logger->setNumLock(c.numLock));
    logger->clear();
    for (int usage = 0x59; usage <= 0x63; ++usage) {
      if (c.shift) {
        EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kLeftShift, true, false));
      }
      EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000000 + usage, true, false));
      if (c.shift) {
        EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kLeftShift, false, false));
      }
      EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000000 + usage, false, false));
    }
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000053, true, false));  // keypad Clear
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey(0x40000053, false, false));
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', true, false));
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', false, false));
    ASSERT_TRUE(logger->waitFor("key release a"));
    EXPECT_EQ(keypadLines(*logger), c.shift ? withShift : digits);
    for (const auto& p : logger->keyPresses()) EXPECT_EQ(p.xkb, p.core) << "read through XKB and by the core rules";
    EXPECT_EQ(logger->numLockOn(), c.numLock) << "Num Lock is left as it was";
  }
}

// A held keypad digit goes on typing its digit when X repeats it, with Num
// Lock off: X gives a repeat the modifiers of its moment, not those of the
// press. X's own repeat timer runs in real time, so the hold is real.
TEST_F(ReverseCtrlXvfbTest, HeldKeypadDigitRepeatsAsItsDigit) {
  ASSERT_TRUE(logger->autoRepeatOn()) << "the server repeats no key: a hold would show nothing";
  ASSERT_TRUE(logger->setNumLock(false));
  logger->clear();
  ASSERT_TRUE(KXEventSimulator::keyboardWithKey(kKeypad7, true, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(KXEventSimulator::keyboardWithKey(kKeypad7, false, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', true, false));
  EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', false, false));
  ASSERT_TRUE(logger->waitFor("key release a"));
  const Lines keys = keypadLines(*logger);
  Lines others;
  for (auto& k : keys)
    if (k != "key press KP_7" && k != "key release KP_7") others.push_back(k);
  EXPECT_EQ(others, Lines{}) << "of " << keys.size() << " keypad events";
  EXPECT_GE(std::count(keys.begin(), keys.end(), "key press KP_7"), 3) << "X repeated the held key";
  for (const auto& p : logger->keyPresses()) EXPECT_EQ(p.xkb, p.core) << "read through XKB and by the core rules";
  EXPECT_FALSE(logger->numLockOn()) << "Num Lock is left as it was";
}

// Shift going up and down while a keypad digit is held and X repeats it:
// applications, which read keys through the server's XKB map, and clients
// that read them by the core protocol's rules see every press alike, and each
// press with Shift up is the digit. X's own repeat timer runs in real time, so
// the hold is real; the repeats are made fast so that a few hundred changes
// take a second or two and fall at every point of a repeat's interval.
TEST_F(ReverseCtrlXvfbTest, ShiftChangesDuringAHeldKeypadDigit) {
  ASSERT_TRUE(logger->autoRepeatOn()) << "the server repeats no key: a hold would show nothing";
  ASSERT_TRUE(logger->setAutoRepeatRate(40, 4));
  struct Case {
    bool numLock, shiftAtPress;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(kx::format("numLock %d, shift at the press %d", int(c.numLock), int(c.shiftAtPress)));
    ASSERT_TRUE(logger->setNumLock(c.numLock));
    logger->clear();
    bool shift = c.shiftAtPress;
    if (shift) {
      EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kLeftShift, true, false));
    }
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kKeypad7, true, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 0; i < 200; ++i) {
      shift = !shift;
      EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kLeftShift, shift, false));
      std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 7919) % 11000));
    }
    if (shift) {
      EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kLeftShift, false, false));
    }
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey(kKeypad7, false, false));
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', true, false));
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', false, false));
    ASSERT_TRUE(logger->waitFor("key release a"));

    int withShift = 0, withoutShift = 0, differ = 0, notTheDigit = 0;
    std::string firstDiffer, firstNotTheDigit;
    for (const auto& p : logger->keyPresses()) {
      if (p.core.rfind("KP_", 0) != 0 && p.xkb.rfind("KP_", 0) != 0) continue;  // Shift and the mark
      const std::string seen = kx::format("core %@, XKB %@ (Shift %d, Num Lock %d)", p.core, p.xkb, int(p.shift),
                                          int(p.numLock));
      (p.shift ? withShift : withoutShift)++;
      if (p.core != p.xkb && !differ++) firstDiffer = seen;
      if (!p.shift && (p.core != "KP_7" || p.xkb != "KP_7") && !notTheDigit++) firstNotTheDigit = seen;
    }
    EXPECT_EQ(differ, 0) << "presses read differently, the first: " << firstDiffer;
    EXPECT_EQ(notTheDigit, 0) << "presses with Shift up that were no digit, the first: " << firstNotTheDigit;
    EXPECT_GE(withShift, 20) << "X repeated the key with Shift down";
    EXPECT_GE(withoutShift, 20) << "X repeated the key with Shift up";
    std::printf("[ numbers  ] %d presses with Shift down, %d with Shift up; read differently %d, no digit with "
                "Shift up %d\n", withShift, withoutShift, differ, notTheDigit);
    EXPECT_EQ(logger->keysDown(), Lines{});
    EXPECT_EQ(logger->numLockOn(), c.numLock) << "Num Lock is left as it was";
  }
  EXPECT_TRUE(logger->setAutoRepeatRate(660, 40));  // the server's defaults
}

// Num Lock stays switched while any keypad digit is held, whatever Shift does
// meanwhile, and is back as it was once the last one is up; a key still held
// when the injector ends is released and Num Lock put back.
TEST_F(ReverseCtrlXvfbTest, NumLockFollowsTheHeldKeypadKeys) {
  ASSERT_TRUE(logger->setNumLock(false));
  logger->clear();
  // A key through the injector after the step: once the X client sees it,
  // the server has done the step too.
  size_t marks = 0;
  auto settle = [&] {
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', true, false));
    EXPECT_TRUE(KXEventSimulator::keyboardWithKey('a', false, false));
    return logger->waitFor("key release a", ++marks);
  };
  struct Step {
    int32_t key;
    bool down;
    bool numLock;  // X's Num Lock after the step
  };
  const Step steps[] = {
      {kKeypad7, true, true},    {kKeypad8, true, true},    {kKeypad7, false, true}, {kLeftShift, true, true},
      {kLeftShift, false, true}, {kKeypad8, false, false},  {kLeftShift, true, false}, {kKeypad7, true, true},
      {kLeftShift, false, true}, {kKeypad7, false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(kx::format("key 0x%x %@", st.key, st.down ? "down" : "up"));
    ASSERT_TRUE(KXEventSimulator::keyboardWithKey(st.key, st.down, false));
    ASSERT_TRUE(settle());
    EXPECT_EQ(logger->numLockOn(), st.numLock);
  }
  // A step slowed by load may let X repeat a held key (a release and a press
  // of it); those pairs are left out.
  Lines keys = keypadLines(*logger);
  for (size_t i = 0; i + 1 < keys.size();) {
    if (keys[i].rfind("key release ", 0) == 0 && keys[i + 1] == "key press " + keys[i].substr(12))
      keys.erase(keys.begin() + long(i), keys.begin() + long(i) + 2);
    else
      ++i;
  }
  // Pressed under Shift, keypad 7 is the map's Home key for everyone.
  EXPECT_EQ(keys, (Lines{"key press KP_7", "key press KP_8", "key release KP_7", "key release KP_8",
                         "key press KP_Home", "key release KP_7"}));

  // The injector ends with keypad 7 down: it releases the key, then taps Num
  // Lock back (the second tap the X client sees).
  logger->clear();
  auto other = std::make_shared<kx::platform::XTestEventInjector>(xvfb->display());
  other->post(kx::platform::InputEvent::key(89, true, 0));
  ASSERT_TRUE(logger->waitFor("key press KP_7"));
  other.reset();
  ASSERT_TRUE(logger->waitFor("key release Num_Lock", 2)) << testing::PrintToString(logger->actions());
  EXPECT_EQ(logger->keysDown(), Lines{});
  EXPECT_FALSE(logger->numLockOn()) << "Num Lock is put back when the injector ends";
  for (auto& k : keypadLines(*logger)) ASSERT_TRUE(k == "key press KP_7" || k == "key release KP_7") << k;
}

// An injector that ends while the X server is alive but answers nothing (a
// stopped process) gives up waiting for it after
// eventInjector.closeTimeoutSeconds and closes its connection. The server
// drops what it had not read from a connection that has gone (here the
// release of the held keypad key and the Num Lock tap), so the test puts
// the keyboard back itself.
TEST_F(ReverseCtrlXvfbTest, AnEndingInjectorWaitsForAStoppedServerOnlySoLong) {
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("eventInjector.closeTimeoutSeconds", kx::Value(0.5));
  ASSERT_TRUE(logger->setNumLock(false));
  logger->clear();
  auto other = std::make_shared<kx::platform::XTestEventInjector>(xvfb->display());
  other->post(kx::platform::InputEvent::key(89, true, 0));  // keypad 7, held
  ASSERT_TRUE(logger->waitFor("key press KP_7"));

  ASSERT_EQ(kill(xvfb->pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&other] { other.reset(); });
  // Far above the setting, far below a wait with no end.
  const auto status = ended.wait_for(std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kill(xvfb->pid(), SIGCONT), 0);
  ended.wait();
  EXPECT_EQ(status, std::future_status::ready) << "the injector waited for the stopped server";
  EXPECT_GE(waited, std::chrono::milliseconds(400)) << "it gave the server its time";

  logger->releaseAllKeys();
  EXPECT_TRUE(logger->setNumLock(false));
  EXPECT_EQ(logger->keysDown(), Lines{});
}

}  // namespace
