// A real cast through the mirroring controller with its default
// reverse-control socket: the receiver's answer to the reverse-control
// request brings the socket up, a tap streamed by the receiver arrives as a
// double click on the captured screen, and stopping the cast closes the
// reverse-control connection.
#include <gtest/gtest.h>

#include "cast/KXServiceModel.h"
#include "cast/KXTaruMirrorTool.h"
#include "mirror/mirror_test_support.h"
#include "platform/event_injector.h"
#include "platform/pulse_audio.h"
#include "platform/x11_screen.h"
#include "reverse/reverse_test_support.h"
#include "testing/fake_event_injector.h"
#include "testing/pulse_fixture.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace {

using kx::testing::ReferenceReceiver;
using mirror_test::loop;
using mirror_test::waitUntil;
using namespace reverse_test;

TEST(ReverseCtrlCast, TheControllersDefaultSocketCarriesTheReceiversTouches) {
  std::string why;
  // The test is skipped rather than failed when Xvfb or the Pulse server cannot be started; why
  // holds the reason.
  auto xvfb = kx::testing::XvfbFixture::start(320, 240, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto pulse = kx::testing::PulseFixture::start({{"speakers", "Built-in Output"}, {"kx_cast_audio", "Cast Audio"}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  kx::testing::ScopedSettingsRoot settings;
  kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb->display()));
  kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse->server()));
  auto injector = std::make_shared<kx::testing::RecordingEventInjector>();
  kx::platform::setEventInjectorForTesting(injector);

  ReferenceReceiver rx({"--passth-rc-port", "0"});
  ASSERT_TRUE(rx.started());
  std::shared_ptr<KXTaruMirrorTool> tool;
  std::atomic<int> done{0};
  std::atomic<bool> ok{false};
  loop().sync([&] {
    tool = KXTaruMirrorTool::create(loop());
    auto m = KXServiceModel::init();
    m->ipAddress = "127.0.0.1";
    // Every port of the service model points at the one reference receiver, so the whole cast goes
    // to it.
    m->corvexPort = rx.port();
    m->raopPort = rx.port();
    m->taruPlayPort = rx.port();
    m->codeNumber = "700000001";
    // done counts the completion calls, so the wait below passes only after exactly one.
    tool->startMirrorTvWith(m, [&](bool o, std::optional<kx::Error>) {
      ok = o;
      ++done;
    });
  });
  ASSERT_TRUE(waitUntil([&] { return done == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(ok);
  // The socket's connection shows on the receiver's side as rc_connected.
  ASSERT_TRUE(rx.waitFor("rc_connected", "", 1, std::chrono::seconds(20))) << "the controller never connected";

  // On the 320 × 240 screen, the fractions (0.5, 0.25) map to (160, 60), which is the point
  // expected in both lines.
  rx.send("rc-send " + hex(baseFrame({touch(0.5f, 0.25f, 2, 2)})) + " 3,9");
  ASSERT_TRUE(injector->waitForCount(2));
  EXPECT_EQ(injector->lines(), (std::vector<std::string>{"down 1 (160,60) b0 c2", "up 2 (160,60) b0 c2"}));

  // Stopping the cast must close the reverse-control connection. The tool is then released on the
  // loop, and the loop drained, before the global fakes are unset.
  loop().sync([&] { tool->stopMirrorCompleteBlock(nullptr); });
  EXPECT_TRUE(rx.waitFor("rc_closed")) << "stopping the cast closes reverse control";
  loop().sync([&] { tool.reset(); });
  loop().drain();
  kx::platform::setEventInjectorForTesting(nullptr);
  kx::platform::setScreenSystemForTesting(nullptr);
  kx::platform::setAudioSystemForTesting(nullptr);
}

}  // namespace
