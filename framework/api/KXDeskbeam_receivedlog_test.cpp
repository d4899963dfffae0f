// What a receiver's flood costs the facade's log file (output style 2): the
// current receiver floods the real event server over loopback, and the file
// may grow by a small share of what arrived, keep every later line, and the
// receiver's user stop after the flood still reaches the delegate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/KXDeskbeam.h"
#include "api/KXDeskbeamEnvironment.h"
#include "api/KXDeskbeamNeighbours.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXCastServiceFacade.h"
#include "cast/KXServiceModel.h"
#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace {

using namespace std::chrono_literals;
using kx::KXServiceModelRef;

// Only what a start needs: it succeeds at once.
struct StartingController : kx::KXDeskbeamMirrorControl {
  kx::Observable<bool> mirroring{false};
  void setFacade(const std::weak_ptr<kx::KXDeskbeam>&) override {}
  bool isMirroring() override { return mirroring.get(); }
  uint64_t observeIsMirroring(kx::Observable<bool>::Observer observer) override {
    return mirroring.observe(std::move(observer));
  }
  void removeIsMirroringObserver(uint64_t token) override { mirroring.removeObserver(token); }
  void startMirrorTvWith(const KXServiceModelRef&, Block block) override {
    mirroring.set(true);
    if (block) block(true, std::nullopt);
  }
  void stopMirrorCompleteBlock(Block block) override {
    if (mirroring.get()) mirroring.set(false);
    if (block) block(true, std::nullopt);
  }
  void setIsSystemMirroring(bool) override {}
  void setMirScreenId(int64_t) override {}
  void setIsOpenUdpSend(bool) override {}
  void setIsOccupyCast(bool) override {}
  void setDefVolume(int64_t) override {}
  void setSuspended(bool) override {}
  void setAudioModel(int64_t) override {}
  void setInfo(const std::string&, const std::optional<std::string>&) override {}
  kx::Array searchCanMirAllAppWindowInfo() override { return {}; }
  void addCastRemoteDevice(const KXServiceModelRef&, std::optional<kx::Error>*) override {}
  void removeCastRemoteDevice(const KXServiceModelRef&, std::optional<kx::Error>*) override {}
  void removeAllCastRemoteDevice() override {}
  std::vector<KXServiceModelRef> allAddRemoteDeviceAry() override { return {}; }
  std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() override { return {}; }
};

struct NoPublisher : kx::KXDeskbeamPublisher {
  void stop() override {}
};

struct Events : kx::KXDeskbeamDelegate {
  std::atomic<int> userStops{0};
  void deskbeamReceivedUserStop() override { ++userStops; }
};

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A blocking loopback client of the event server.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // One write of all of it (send returns once the kernel holds every byte).
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ReceivedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    setenv("HOME", homeDir_.path().c_str(), 1);
    env_->loop = &loop();
    env_->controller = std::make_shared<StartingController>();
    env_->canRecordScreen = [] { return true; };
    env_->publisher = std::make_shared<NoPublisher>();
    env_->inhibitor = nullptr;
    env_->sendClientInfoOrder = [](const std::string&, int64_t, const kx::Dictionary&, double,
                                   kx::KXDeskbeamEnvironment::OrderBlock block) { block(1, kx::Value()); };
    facade_ = kx::KXDeskbeam::makeWithEnvironment(env_);
    // What the process facade does for itself: the event server asks it who the receiver is.
    kx::registerServiceFacade(*facade_, loop());
    auto model = std::make_shared<kx::KXServiceModel>();
    model->ipAddress = "127.0.0.1";
    model->corvexPort = 7000;
    loop().sync([&] {
      facade_->setDelegate(events_);
      facade_->setIsLogEnable(true);
      facade_->setLogOutputStyle(2);
      facade_->startSunnexWithServiceModel(model, nullptr);
      port_ = facade_->receiveServicePort();
    });
    path_ = facade_->logFilePath();
  }
  void TearDown() override {
    kx::KXCastServiceFacade::setShared(nullptr);
    loop().sync([&] {
      facade_->setLogOutputStyle(0);
      facade_->setDelegate(nullptr);
      facade_.reset();
      env_.reset();
    });
    setenv("HOME", savedHome_.c_str(), 1);
  }
  static kx::RunLoop& loop() { return kx::RunLoop::main(); }

  // The flood's writes on one connection, then a user stop on it; answers
  // what the log file grew by until the user stop had been heard.
  uint64_t flood(size_t writes, size_t bytesEach, uint64_t* received) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    const uint64_t before = fileSize(path_);
    const int stopsBefore = events_->userStops;
    std::string chunk(bytesEach, 'x');
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = 'a' + char(i / 64 % 26);
    for (size_t i = 0; i < writes; ++i) EXPECT_TRUE(client.send(chunk));
    const std::string stop = "GET /userstop HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(client.send(stop));
    EXPECT_TRUE(waitUntil([&] { return events_->userStops == stopsBefore + 1; })) << "the user stop was not heard";
    *received = uint64_t(writes) * bytesEach + stop.size();
    return fileSize(path_) - before;
  }

  kx::testing::ScopedSettingsRoot settings_;
  kx::testing::TempDir homeDir_;
  std::string savedHome_;
  std::shared_ptr<kx::KXDeskbeamEnvironment> env_ = std::make_shared<kx::KXDeskbeamEnvironment>();
  std::shared_ptr<kx::KXDeskbeam> facade_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  uint16_t port_ = 0;
  std::string path_;
};

TEST_F(ReceivedLog, AFloodGrowsTheLogFileByASmallShareAndLaterLinesStayInIt) {
  ASSERT_NE(port_, 0);
  ASSERT_FALSE(path_.empty());
  struct Case {
    const char* name;
    size_t writes, bytesEach;
  };
  const Case cases[] = {
      {"16 MiB in one write", 1, size_t{16} << 20},
      {"200 writes of 64 KiB", 200, size_t{64} << 10},
  };
  for (const auto& c : cases) {
    uint64_t received = 0;
    const uint64_t grown = flood(c.writes, c.bytesEach, &received);
    std::printf("[ received log ] %s: %llu bytes received, log file grew by %llu bytes (1/%.0f)\n", c.name,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(grown),
                grown ? double(received) / double(grown) : 0.0);
    EXPECT_LE(grown * 16, received) << c.name;
  }
  ZWNLOG_INFO("a line after the floods");

  const std::string text = readAll(path_);
  EXPECT_NE(text.find("a line after the floods"), std::string::npos);
  EXPECT_EQ(text.find("later lines dropped"), std::string::npos);
  // Each flood line carries the bound's worth of the chunk and its full length.
  const std::string mark = "serviceSocket收到的dataString:\r\n";
  size_t lines = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t end = text.find(" }-- ", at);
    ASSERT_NE(end, std::string::npos);
    std::string shown = text.substr(at + mark.size(), end - at - mark.size());
    ++lines;
    size_t cut = shown.find("\xE2\x80\xA6 (");
    if (cut == std::string::npos) {
      EXPECT_LE(shown.size(), 1024u) << "a short chunk is shown whole";
      continue;
    }
    EXPECT_EQ(cut, 1024u);
    EXPECT_EQ(shown.back(), ')');
    EXPECT_EQ(shown.find(" bytes)", cut), shown.size() - 7);
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
