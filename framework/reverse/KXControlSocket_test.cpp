// The older control client: 40-byte records and its gesture rules, as the
// events they inject (recording injector, virtual time for the hold times).
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/run_loop.h"
#include "platform/screen.h"
#include "reverse/KXCastWindowId.h"
#include "reverse/KXControlSocket.h"
#include "reverse/reverse_test_support.h"
#include "testing/fake_event_injector.h"
#include "testing/fake_screen.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using Lines = std::vector<std::string>;
using reverse_test::point;
using reverse_test::putFloat;

Bytes record(int32_t cmd, float x, float y, int64_t fid = 0, float dg = 0, float dd = 0) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(cmd) >> (8 * i)));
  putFloat(b, x);
  putFloat(b, y);
  putFloat(b, 0);
  putFloat(b, 0);
  b.insert(b.end(), 4, 0);
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(fid) >> (8 * i)));
  putFloat(b, dg);
  putFloat(b, dd);
  return b;
}

// A step of a script: records, then a pause of virtual time.
struct Step {
  Bytes records;
  double pause = 0;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::setEventInjectorForTesting(injector);
    auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.width = 1000;
    s.height = 500;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    kx::RunLoop::main().setVirtualTime(true);
  }
  void TearDown() override {
    kx::reverse::setCastWindowIdSource(nullptr);
    kx::RunLoop::main().drain();
    kx::RunLoop::main().setVirtualTime(false);
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setEventInjectorForTesting(nullptr);
  }
  Lines run(const std::vector<Step>& steps) {
    injector->clear();
    auto sock = std::make_shared<KXControlSocket>();
    for (auto& st : steps) {
      sock->controlScoketQueue().sync([&] { sock->takeApartForPacketFromData(st.records); });
      if (st.pause > 0) kx::RunLoop::main().advance(st.pause);
    }
    kx::RunLoop::main().advance(0.2);
    return injector->lines();
  }
  std::shared_ptr<kx::testing::RecordingEventInjector> injector =
      std::make_shared<kx::testing::RecordingEventInjector>();
};

std::string ev(const char* kind, int type, double x, double y, int button = 0, int click = 1) {
  return std::string(kind) + " " + std::to_string(type) + " " + point(x, y) + " b" + std::to_string(button) + " c" +
         std::to_string(click);
}

TEST_F(ControlSocketTest, GesturesAsTables) {
  using reverse_test::cat;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lines want;
  };
  const Case cases[] = {
      {"a short tap is a left click",
       {{record(1, 0.1f, 0.2f), 0.3}, {record(2, 0.1f, 0.2f)}},
       {ev("down", 1, 100, 100), ev("move", 5, 100, 100), ev("up", 2, 100, 100)}},
      {"a second tap soon after is a double click",
       {{record(1, 0.1f, 0.2f), 0.1}, {record(2, 0.1f, 0.2f), 0.2}, {record(1, 0.1f, 0.2f), 0.1},
        {record(2, 0.1f, 0.2f)}},
       {ev("down", 1, 100, 100), ev("move", 5, 100, 100), ev("up", 2, 100, 100), ev("down", 1, 100, 100, 0, 2),
        ev("up", 2, 100, 100, 0, 2), ev("move", 5, 100, 100)}},
      {"a tap after half a second is a click again",
       {{record(1, 0.1f, 0.2f), 0.1}, {record(2, 0.1f, 0.2f), 0.6}, {record(1, 0.1f, 0.2f), 0.1},
        {record(2, 0.1f, 0.2f)}},
       {ev("down", 1, 100, 100), ev("move", 5, 100, 100), ev("up", 2, 100, 100), ev("down", 1, 100, 100),
        ev("move", 5, 100, 100), ev("up", 2, 100, 100)}},
      {"a long hold is a right click",
       {{record(1, 0.5f, 0.5f), 0.8}, {record(2, 0.5f, 0.5f)}},
       {ev("down", 3, 500, 250, 1), ev("up", 4, 500, 250, 1), ev("move", 5, 500, 250)}},
      {"one finger drags",
       {{cat({record(1, 0.1f, 0.1f, 7), record(3, 0.2f, 0.1f, 7), record(3, 0.3f, 0.1f, 7), record(2, 0.3f, 0.1f, 7)})}},
       {ev("down", 1, 100, 50), ev("drag", 6, 200, 50), ev("drag", 6, 300, 50), ev("up", 2, 300, 50),
        ev("move", 5, 300, 50)}},
      {"two fingers scroll by their travel",
       {{cat({record(1, 0.5f, 0.5f, 1), record(1, 0.6f, 0.5f, 2), record(3, 0.5f, 0.46875f, 1),
              record(3, 0.6f, 0.46875f, 2), record(3, 0.515625f, 0.46875f, 1), record(2, 0.6f, 0.46875f, 2),
              record(2, 0.515625f, 0.46875f, 1)})}},
       {"scroll px 1 (-15,0)", "scroll px 2 (0,15)", ev("move", 5, 515.625, 234.375)}},
      {"keys, motion, clicks and wheel by record",
       {{cat({record(5, 0, 0, 97, 1), record(5, 0, 0, 97, 0), record(6, 0.1f, 0.1f, 4), record(7, 0.1f, 0.1f, 3, 1),
              record(7, 0.1f, 0.1f, 1, 1, 2), record(8, 0.5f, -3.0f), record(8, 0, 0)})}},
       {"key 0 down", "key 0 up", ev("drag", 7, 100, 50, 1), ev("down", 3, 100, 50, 1), ev("down", 1, 100, 50, 0, 2),
        ev("up", 2, 100, 50, 0, 2), "scroll line 1 (3,0)"}},
      {"records that are not finite are dropped",
       {{cat({record(6, std::numeric_limits<float>::quiet_NaN(), 0.1f, 0), record(6, 0.1f, 0.1f, 0)})}},
       {ev("move", 5, 100, 50)}},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.steps), c.want) << c.name;
}

TEST_F(ControlSocketTest, PresentationSwipesStepTheSlides) {
  injector->setActiveWindowClass("libreoffice-impress");
  using reverse_test::cat;
  auto swipe = [](float from, float to) {
    return cat({record(1, from, 0.5f, 1), record(1, from, 0.6f, 2), record(3, (from + to) / 2, 0.5f, 1),
                record(3, to, 0.5f, 1), record(2, to, 0.6f, 2), record(2, to, 0.5f, 1)});
  };
  EXPECT_EQ(run({{swipe(0.8f, 0.2f)}}), (Lines{"key 125 down", "key 125 up", ev("move", 5, 200, 250)}));
  EXPECT_EQ(run({{swipe(0.2f, 0.8f)}}), (Lines{"key 126 down", "key 126 up", ev("move", 5, 800, 250)}));
  // Four fingers closing press Escape.
  EXPECT_EQ(run({{cat({record(1, 0.1f, 0.1f, 1), record(1, 0.2f, 0.1f, 2), record(1, 0.3f, 0.1f, 3),
                       record(1, 0.4f, 0.1f, 4), record(4, 0, 0, 0, 0, -1.0f)})}}),
            (Lines{"key 53 down", "key 53 up"}));
  // One finger drags only after five records.
  Bytes drag = record(1, 0.1f, 0.1f, 1);
  for (int i = 1; i <= 6; ++i) drag = cat({drag, record(3, 0.1f + 0.01f * float(i), 0.1f, 1)});
  Lines got = run({{drag}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ev("down", 1, 100, 50));
}

TEST_F(ControlSocketTest, RecordsAreCutAtFortyBytesAndIgnoredWhileAWindowIsCast) {
  Bytes two = reverse_test::cat({record(6, 0.1f, 0.1f, 0), record(6, 0.2f, 0.1f, 0)});
  auto sock = std::make_shared<KXControlSocket>();
  sock->controlScoketQueue().sync([&] {
    sock->takeApartForPacketFromData(Bytes(two.begin(), two.begin() + 39));
    EXPECT_EQ(injector->events().size(), 0u);
    sock->takeApartForPacketFromData(Bytes(two.begin() + 39, two.begin() + 79));
    EXPECT_EQ(injector->events().size(), 1u);
    EXPECT_EQ(sock->bufferedByteCount(), 39u);
    sock->takeApartForPacketFromData(Bytes(two.begin() + 79, two.end()));
    EXPECT_EQ(sock->bufferedByteCount(), 0u);
  });
  EXPECT_EQ(injector->lines(), (Lines{ev("move", 5, 100, 50), ev("move", 5, 200, 50)}));
  kx::reverse::setCastWindowIdSource([] { return int64_t(7); });
  EXPECT_EQ(run({{two}}), Lines{});
}

// Its connection never outlives its withdrawal: an attempt waiting on a
// receiver's full accept queue ends when withdrawn (and stays ended when the
// queue frees), and one that never completes ends after the time-out.
TEST_F(ControlSocketTest, AnAttemptEndsWhenWithdrawnOrAfterTheTimeOut) {
  using namespace std::chrono_literals;
  kx::testing::ScopedSettingsRoot settings;
  kx::testing::LogCapture log;
  auto sock = std::make_shared<KXControlSocket>();
  {
    reverse_test::FullListener rx;
    ASSERT_TRUE(rx.full());
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", rx.port()));
    ASSERT_TRUE(reverse_test::synSentTo(rx.port()));
    sock->disconnectTheCurrentNetwork();
    EXPECT_FALSE(reverse_test::synSentTo(rx.port())) << "withdrawn while connecting";
    rx.freeQueue();
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (reverse_test::synSentTo(rx.port()) && std::chrono::steady_clock::now() < deadline) {
      int peer = rx.acceptWithin(50ms);
      if (peer < 0) continue;
      ADD_FAILURE() << "a withdrawn attempt connected";
      reverse_test::sendAll(peer, record(7, 0.5f, 0.5f, 1, 1));
      std::this_thread::sleep_for(200ms);
    }
    kx::RunLoop::main().drain();
    EXPECT_FALSE(sock->isConnect());
    EXPECT_EQ(injector->lines(), Lines{});
  }
  {
    reverse_test::FullListener rx;
    ASSERT_TRUE(rx.full());
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", rx.port()));
    kx::RunLoop::main().advance(4.99);
    kx::RunLoop::main().drain();
    EXPECT_TRUE(reverse_test::synSentTo(rx.port()));
    kx::RunLoop::main().advance(0.02);
    kx::RunLoop::main().drain();
    EXPECT_FALSE(reverse_test::synSentTo(rx.port())) << "ended by the time-out";
    EXPECT_TRUE(log.contains("Code=-2301")) << log.joined();
    EXPECT_FALSE(sock->isConnect());
  }
  kx::RunLoop::main().sync([&] { sock.reset(); });
}

// Keys the receiver leaves down come up when its connection ends (Caps Lock,
// a toggle, has nothing down); keys it released are not released again.
TEST_F(ControlSocketTest, KeysLeftDownAreReleasedWhenTheConnectionEnds) {
  using reverse_test::cat;
  auto sock = std::make_shared<KXControlSocket>();
  reverse_test::Listener rx;
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", rx.port()));
  const int peer = rx.accept();
  ASSERT_GE(peer, 0);
  KXEventSimulator::resetCapsLockForTesting();
  reverse_test::sendAll(peer, cat({record(5, 0, 0, 0x4000005F, 1), record(5, 0, 0, 0x400000E0, 1),
                                   record(5, 0, 0, 'a', 1), record(5, 0, 0, 'a', 0), record(5, 0, 0, 0x40000039, 1),
                                   record(5, 0, 0, 0x7fff, 1)}));
  ASSERT_TRUE(injector->waitForCount(5));
  ::close(peer);
  ASSERT_TRUE(injector->waitForCount(7));
  kx::RunLoop::main().drain();
  sock->controlScoketQueue().sync([] {});
  Lines got = injector->lines();
  ASSERT_EQ(got.size(), 7u) << testing::PrintToString(got);
  EXPECT_EQ(Lines(got.begin(), got.begin() + 5),
            (Lines{"key 89 down", "key 59 down", "key 0 down", "key 0 up", "key 57 down"}));
  Lines released(got.begin() + 5, got.end());
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Lines{"key 59 up", "key 89 up"}));
  EXPECT_FALSE(sock->isConnect());
  KXEventSimulator::resetCapsLockForTesting();
  kx::RunLoop::main().sync([&] { sock.reset(); });
  EXPECT_EQ(injector->lines().size(), 7u) << "nothing is released twice";

  // A socket that goes away with a key down lets go of it too.
  injector->clear();
  sock = std::make_shared<KXControlSocket>();
  sock->controlScoketQueue().sync([&] { sock->takeApartForPacketFromData(record(5, 0, 0, 0x4000005F, 1)); });
  kx::RunLoop::main().sync([&] { sock.reset(); });
  EXPECT_EQ(injector->lines(), (Lines{"key 89 down", "key 89 up"}));
}

}  // namespace
