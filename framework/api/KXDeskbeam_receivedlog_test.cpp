// What a peer's flood costs the facade's log file (output style 2): the
// current receiver floods the real event server over loopback, a receiver
// sends passthrough error frames with megabytes of text, the cast service
// answers with megabytes of "msg", or names a receiver with megabytes (which
// system mirroring publishes, and the relay list passes on to the receiver);
// each time the file may grow by a small share of what arrived and keep every
// later line, and what the peer meant (the user stop, the error with its code,
// the name) still reaches its listener.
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
#include "cast/KXTaruMirrorTool.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "discovery/KXTaruPlayManager.h"
#include "log/ZWNLog.h"
#include "testing/fake_taru_mirror_ports.h"
#include "testing/http_stub_process.h"
#include "testing/reference_receiver.h"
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

// The passthrough reverse socket's error reports as the controller's wiring
// passes them on: recorded here, then handed to a controller, which logs each
// once more.
struct PassthErrors : ZWCorvexPassthReverseSocketControlDelegate {
  std::shared_ptr<KXTaruMirrorTool> controller = KXTaruMirrorTool::create(kx::RunLoop::main());
  std::mutex m;
  std::vector<kx::Error> errors;
  void corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket& socket, const kx::Error& e) override {
    {
      std::lock_guard l(m);
      errors.push_back(e);
    }
    controller->corvexPassthReverseSocketResponseError(socket.ipAddress(), e);
  }
  size_t count() {
    std::lock_guard l(m);
    return errors.size();
  }
};

struct Completion {
  std::mutex m;
  int calls = 0;
  std::optional<kx::Error> error;
  kx::KXDeskbeamCompleteBlock block() {
    return [this](bool, const std::optional<kx::Error>& e) {
      std::lock_guard l(m);
      ++calls;
      error = e;
    };
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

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

// About bytes of text made of the given piece repeated (ASCII, so that JSON
// carries it as it is).
std::string repeated(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

// Passthrough frames of one kind that the receiver saw.
std::vector<nlohmann::json> framesOfKind(const kx::testing::ReferenceReceiver& rx, int kind) {
  std::vector<nlohmann::json> out;
  for (auto& e : rx.events("passth_frame"))
    if (e.contains("head") && e["head"].value("manifestType", -99) == kind) out.push_back(e);
  return out;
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
    env_->controller = controller_;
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
      if (startAtSetUp_) facade_->startSunnexWithServiceModel(model, nullptr);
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

  // The facade's controller, and whether a start is made at once (the event
  // server then has a current receiver).
  std::shared_ptr<kx::KXDeskbeamMirrorControl> controller_ = std::make_shared<StartingController>();
  bool startAtSetUp_ = true;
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

TEST_F(ReceivedLog, AReceiversLongErrorFramesAreLoggedUpToTheBoundAndStillReported) {
  ASSERT_FALSE(path_.empty());
  // Three error frames (code 3) whose "error" holds 2 MiB each.
  kx::testing::ReferenceReceiver rx({"--passth-push", "huge-error,huge-error,huge-error"});
  ASSERT_TRUE(rx.started());
  const std::string start = "the room display refused the cast: ";
  const uint64_t received = 3 * (uint64_t{2} << 20);
  const uint64_t before = fileSize(path_);
  auto relay = std::make_shared<PassthErrors>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  loop().sync([&] {
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, std::weak_ptr<ZWInnerNewCorvexConnectionDelegate>());
    session->passthConnection()->passthReverseSocket()->controlDelegate = relay;
    auto device = std::make_shared<ZWInnerCorvexDeviceModel>();
    device->ipAddress = "127.0.0.1";
    device->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
    device->apkModel->corvexport = rx.port();
    session->connectWithInnerCorvexDeviceModel(device);
  });
  // Parsing three 2 MiB bodies is slow in the sanitizer builds: the wait allows for that, within
  // CTest's time-out of the test.
  EXPECT_TRUE(waitUntil([&] { return relay->count() == 3; }, std::chrono::seconds(200)))
      << relay->count() << " of 3 errors reported";
  loop().sync([&] {
    session->disConnect();
    session.reset();
  });
  const uint64_t grown = fileSize(path_) - before;
  std::printf("[ received log ] 3 error frames: %llu bytes of error text received, log file grew by %llu bytes\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(grown));
  EXPECT_LE(grown * 16, received);

  // Each error keeps its code and its form, and quotes the start of the text.
  const std::string quoted = "receiver response errorCode:3 error:" + start;
  {
    std::lock_guard l(relay->m);
    for (const auto& e : relay->errors) {
      EXPECT_EQ(e.domain, kx::ZWCorvexPassthErrorDomain);
      EXPECT_EQ(e.code, -5019);
      EXPECT_EQ(e.message().rfind(quoted, 0), 0u) << e.message().substr(0, 200);
      EXPECT_LE(e.message().size(), 1100u);
      EXPECT_EQ(e.message().substr(e.message().size() - 16), "(2097152 bytes) ");
    }
  }
  // Logged where it is made and again by the controller, three times each.
  const std::string text = readAll(path_);
  EXPECT_EQ(occurrences(text, quoted), 6u);
  EXPECT_EQ(occurrences(text, "corvexPassthReverseSocketResponseError Error Domain=ZWCorvexPassthErrorDomain Code=-5019"),
            3u);
  ZWNLOG_INFO("a line after the error frames");
  EXPECT_NE(readAll(path_).find("a line after the error frames"), std::string::npos);
}

TEST_F(ReceivedLog, ACastServicesLongMessageIsLoggedUpToTheBoundAndStillReported) {
  ASSERT_FALSE(path_.empty());
  kx::testing::HttpStubProcess stub;
  ASSERT_TRUE(stub.running());
  // The cast-code lookup answers with a status of its own and 2 MiB of "msg".
  const std::string start = "the cast service is down: ";
  std::string msg = start;
  while (msg.size() < (size_t{2} << 20)) msg += "abcdefghijklmnopqrstuvwxyz";
  msg.resize(size_t{2} << 20);
  stub.control(R"({"cast":{"codeAuth":{"status":503,"msg":")" + msg + R"("}}})");
  const uint64_t before = fileSize(path_);
  Completion done;
  loop().sync([&] {
    facade_->setServiceIp("127.0.0.1", stub.port(), "u-1", "d-1", false);
    facade_->setSupportCastCodeType(0);
    facade_->startSunnexWithCastCode(std::string("654321"), done.block());
  });
  ASSERT_TRUE(waitUntil([&] { return done.count() == 1; })) << "the lookup never completed";
  const uint64_t grown = fileSize(path_) - before;
  std::printf("[ received log ] cast-service answer: %zu bytes of msg received, log file grew by %llu bytes\n",
              msg.size(), static_cast<unsigned long long>(grown));
  EXPECT_LE(grown * 16, msg.size());
  {
    std::lock_guard l(done.m);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->code, 4046);
    EXPECT_EQ(done.error->message().rfind(start, 0), 0u) << done.error->message().substr(0, 200);
    EXPECT_LE(done.error->message().size(), 1100u);
  }
  const std::string text = readAll(path_);
  EXPECT_NE(text.find("服务请求错误 error：Error Domain=NSCocoaErrorDomain Code=4046"), std::string::npos);
  EXPECT_GE(occurrences(text, start), 2u);  // the answer as it came, and the error made of it
  ZWNLOG_INFO("a line after the answer");
  EXPECT_NE(readAll(path_).find("a line after the answer"), std::string::npos);
}

// The facade over a controller of its own: the real Corvex connection with
// its passthrough sockets and the real system-mirroring publisher (DNS-SD
// registrations), against the reference receiver. Only the reverse-control
// socket is a fake (the receiver's answer names a port nobody listens on).
class ReceivedLogCast : public ReceivedLog {
 protected:
  ReceivedLogCast() {
    loop().sync([&] {
      tool_ = KXTaruMirrorTool::create(loop());
      tool_->setTaruPlayPublisherMaker([publisher = publisher_] { return publisher; });
      tool_->setReverseCtrlClientMaker([reverse = reverse_] { return reverse; });
    });
    controller_ = kx::makeMirrorControl(tool_);
    startAtSetUp_ = false;
  }
  void TearDown() override {
    endCast();
    ReceivedLog::TearDown();
    loop().sync([&] {
      controller_.reset();
      tool_.reset();
    });
    loop().drain();
  }
  // Ends whatever the test started while its receiver is still there.
  void endCast() {
    loop().sync([&] {
      if (!facade_) return;
      facade_->setEnableSystemCast(false);
      facade_->stopSunnexCompleteBlock(nullptr);
    });
    loop().drain();
  }

  std::shared_ptr<KXTaruMirrorTool> tool_;
  std::shared_ptr<kx::KXTaruPlayManager> publisher_ = kx::KXTaruPlayManager::create(loop());
  std::shared_ptr<kx::testing::FakeReverseCtrlClient> reverse_ = std::make_shared<kx::testing::FakeReverseCtrlClient>();
};

TEST_F(ReceivedLogCast, AReceiversLongNameEndsTheSystemMirroringStartWithItsErrorAndIsLoggedUpToTheBound) {
  ASSERT_FALSE(path_.empty());
  kx::testing::ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  kx::testing::HttpStubProcess stub;
  ASSERT_TRUE(stub.running());
  // The cast-code lookup names the receiver with 2 MiB; system mirroring
  // publishes that name as the AirPlay instance and in the RAOP one.
  const std::string start = "Meeting room 7, ";
  const std::string name = repeated(start + "third floor, north wing. ", size_t{2} << 20);
  const std::string port = std::to_string(rx.port());
  stub.control(R"({"cast":{"codeAuth":{"status":200,"msg":"ok","data":{"ip":"127.0.0.1","name":")" + name +
               R"(","raopPort":)" + port + R"(,"airplayPort":)" + port + R"(,"linkPort":)" + port + "}}}}");
  const uint64_t before = fileSize(path_);
  Completion done;
  loop().sync([&] {
    facade_->setServiceIp("127.0.0.1", stub.port(), "u-1", "d-1", false);
    facade_->setSupportCastCodeType(0);
    facade_->setEnableSystemCast(true);
    facade_->startSunnexWithCastCode(std::string("654321"), done.block());
  });
  ASSERT_TRUE(waitUntil([&] { return done.count() == 1; })) << "the start never completed";
  loop().drain();
  const uint64_t grown = fileSize(path_) - before;
  std::printf("[ received log ] system mirroring: a name of %zu bytes received, log file grew by %llu bytes\n",
              name.size(), static_cast<unsigned long long>(grown));
  EXPECT_LE(grown * 16, name.size());
  {
    std::lock_guard l(done.m);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->code, KXTaruMirrorTool::kErrorPublishFailed);
  }
  // The model keeps the name whole; each registration is refused before
  // Avahi, with the name's length, and its lines quote the start of it.
  size_t kept = 0;
  loop().sync([&] { kept = tool_->serviceModel() ? tool_->serviceModel()->name.value_or("").size() : 0; });
  EXPECT_EQ(kept, name.size());
  const std::string text = readAll(path_);
  EXPECT_EQ(occurrences(text, "instance name of 2097152 bytes is longer than a DNS-SD label (63 bytes)"), 2u)
      << "the AirPlay registration's failure, where it is made and where the publisher hears of it";
  EXPECT_EQ(occurrences(text, "is longer than a DNS-SD label (63 bytes)"), 4u) << "and the RAOP registration's";
  EXPECT_GE(occurrences(text, "DNS-SD registration " + start), 2u);
  EXPECT_GE(occurrences(text, "@" + start), 2u) << "the RAOP name, the device id and the receiver's name";
  EXPECT_NE(text.find("(2097152 bytes) failed: "), std::string::npos);
  ZWNLOG_INFO("a line after the start");
  EXPECT_NE(readAll(path_).find("a line after the start"), std::string::npos);
  EXPECT_EQ(readAll(path_).find("later lines dropped"), std::string::npos);
}

TEST_F(ReceivedLogCast, AnExtraReceiversLongNameIsRelayedWholeAndLoggedUpToTheBoundWithoutItsPinCode) {
  ASSERT_FALSE(path_.empty());
  kx::testing::ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  // An extra receiver as a row of the cast service's answer gives it: 2 MiB of
  // name, and its pin code, which the relay list carries to the receiver.
  const std::string pin = "731946285";
  const std::string name = repeated("Board room, east wing, ", size_t{2} << 20);
  auto extra = kx::KXServiceModel::getServiceModelWithBasisDataDic(kx::Value(kx::Dictionary{
      {"ip", kx::Value("10.0.0.8")}, {"name", kx::Value(name)}, {"code", kx::Value(pin)}, {"raopPort", kx::Value(7000)}}));
  // The main receiver; without a RAOP record nothing is published, so that
  // only the relay list is under test here.
  auto main = std::make_shared<kx::KXServiceModel>();
  main->ipAddress = "127.0.0.1";
  main->corvexPort = main->raopPort = main->taruPlayPort = rx.port();
  main->taruPlayTxt = std::make_shared<kx::Dictionary>(kx::KXServiceModel::defaultTaruPlayTxt());
  const uint64_t before = fileSize(path_);
  std::optional<kx::Error> refused;
  loop().sync([&] {
    facade_->addCastRemoteDevice(extra, &refused);
    facade_->setEnableSystemCast(true);
    facade_->startSunnexWithServiceModel(main, nullptr);
  });
  EXPECT_FALSE(refused);
  // The list goes out once the passthrough connection is up.
  ASSERT_TRUE(waitUntil([&] { return !framesOfKind(rx, 8).empty(); })) << "no relay list reached the receiver";
  const auto relay = framesOfKind(rx, 8).front()["body"];
  ASSERT_TRUE(relay.contains("serviceInfos") && relay["serviceInfos"].size() == 1u);
  EXPECT_EQ(relay["serviceInfos"][0].value("name", "").size(), name.size()) << "the receiver is told the whole name";
  EXPECT_EQ(relay["serviceInfos"][0].value("pinCode", ""), pin);
  endCast();
  const uint64_t grown = fileSize(path_) - before;
  std::printf("[ received log ] relay list: a name of %zu bytes sent on, log file grew by %llu bytes\n", name.size(),
              static_cast<unsigned long long>(grown));
  EXPECT_LE(grown * 16, name.size());

  const std::string text = readAll(path_);
  EXPECT_EQ(text.find(pin), std::string::npos) << "a receiver's pin code is a secret";
  EXPECT_EQ(text.find("Board room, east wing"), std::string::npos) << "a frame's body is not logged";
  // The frame is still logged: its heads and its length.
  const std::string line = "透传streaming data到队列\r\nPOST /corvex-streaming HTTP/1.1\r\n";
  EXPECT_GE(occurrences(text, line), 2u) << "the relay list and the frames around it";
  EXPECT_NE(text.find("\"manifestType\": 8"), std::string::npos) << "the relay list's head";
  ZWNLOG_INFO("a line after the relay list");
  EXPECT_NE(readAll(path_).find("a line after the relay list"), std::string::npos);
  EXPECT_EQ(readAll(path_).find("later lines dropped"), std::string::npos);
}

}  // namespace
