// What the Corvex sockets log of a receiver's long replies: the head, the
// body and the status line go into the log up to the bound of
// "log.maxReceivedBytes" with their full length, and the error that quotes a
// status line does the same wherever it is logged.
#include <gtest/gtest.h>

#include <fstream>

#include "corvex/ZWCorvexConnectSocket.h"
#include "corvex/corvex_test_support.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"

using corvex_test::onLoop;
using corvex_test::Recorder;
using kx::testing::ReferenceReceiver;

namespace {

const std::string kCut = "\xE2\x80\xA6 (";  // what follows a shortened text

TEST(CorvexReceivedLog, LongReplyBodiesAndStatusLinesAreLoggedUpToTheBound) {
  kx::testing::ScopedSettingsRoot settings;
  kx::testing::TempDir dir;
  const auto bodyFile = dir.path() / "long.json";
  std::ofstream(bodyFile, std::ios::binary) << "{\"data\":\"" << std::string(1 << 20, 'b') << "\"}";
  const std::string reason(10000, 'r');
  struct Case {
    const char* name;
    std::vector<std::string> receiverArgs;
    std::string event;
  };
  const Case cases[] = {
      {"a body of 1 MiB", {"--reply-body", "/corvex-connect=" + bodyFile.string()}, "connectReply"},
      {"a status line of 10,000 bytes", {"--status", "/corvex-connect=500:" + reason}, "error -2500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceReceiver rx(c.receiverArgs);
    ASSERT_TRUE(rx.started());
    auto rec = std::make_shared<Recorder>();
    std::shared_ptr<ZWCorvexConnectSocket> sock;
    kx::testing::LogCapture log;
    rec->onConnected = [](ZWCorvexBaseSocket& b) { static_cast<ZWCorvexConnectSocket&>(b).corvexConnect(); };
    onLoop([&] {
      sock = std::make_shared<ZWCorvexConnectSocket>();
      sock->sessionId = "session-1";
      sock->connectionDelegate = rec;
      sock->connectToServerWithIp("127.0.0.1", rx.port());
    });
    ASSERT_TRUE(rec->waitFor(c.event));
    onLoop([&] {
      sock->disconnectSocket();
      sock.reset();
    });
    // Head, body and status line each bring at most the bound and a length.
    bool shortened = false;
    for (const auto& line : log.lines()) {
      EXPECT_LE(line.size(), 3u * 1100 + 400) << line.substr(0, 300);
      shortened = shortened || line.find(kCut) != std::string::npos;
    }
    EXPECT_TRUE(shortened);
    std::lock_guard l(rec->m);
    for (const auto& e : rec->errors) {
      EXPECT_LE(e.message().size(), 1200u) << e.code;
      if (e.code == -2500)
        EXPECT_EQ(e.message(), "receiver response error codel status:500 " + reason.substr(0, 1020) + kCut +
                                   "10004 bytes)!");
    }
  }
}

}  // namespace
