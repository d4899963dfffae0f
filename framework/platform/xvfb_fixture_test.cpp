// The Xvfb fixture the X11 tests stand on: a server it reports is its own.
// Tests run in parallel and pick display numbers at random, so two of them
// can start a server on the same number at once; the one that loses must not
// take the winner's server for its own, or its screen would vanish when the
// other test ends.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <string>

#include "platform/xcb_connect.h"
#include "testing/xvfb_fixture.h"

namespace {

using kx::testing::XvfbFixture;

bool accepts(const std::string& display) {
  xcb_connection_t* c = kx::platform::connectToDisplay(display);
  const bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return ok;
}

TEST(XvfbFixture, AServerThatLosesItsDisplayNumberIsNotReportedAsOurs) {
  std::string why;
  auto first = XvfbFixture::start(64, 48, &why);
  if (!first) GTEST_SKIP() << why;
  const int n = std::stoi(first->display().substr(1));

  auto second = XvfbFixture::startOn(n, 64, 48, &why);
  EXPECT_EQ(second, nullptr) << "took the server of pid " << first->pid() << " on " << first->display()
                             << " for its own (pid " << (second ? second->pid() : 0) << ")";
  EXPECT_TRUE(accepts(first->display())) << "the loser's end stopped the winner";
}

}  // namespace
