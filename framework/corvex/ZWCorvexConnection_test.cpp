// The older service wrapper: its equality rule and the connection's
// service-type table with its two errors.
#include <gtest/gtest.h>

#include "corvex/ZWCorvexConnection.h"
#include "corvex/corvex_test_support.h"

using corvex_test::loop;
using corvex_test::onLoop;

namespace {

// Sets only the three identity fields; `serviceType` stays 0, every flag stays false, and no
// device is attached.
std::shared_ptr<ZWCorvexService> service(std::optional<std::string> uid, std::optional<std::string> ip,
                                         std::optional<std::string> name) {
  auto s = std::make_shared<ZWCorvexService>();
  s->tvUID = std::move(uid);
  s->ipAddress = std::move(ip);
  s->corvexServiceName = std::move(name);
  return s;
}

// Records errors only; the connect and disconnect callbacks keep their empty defaults.
struct Delegate : ZWCorvexConnectionDelegate {
  std::vector<kx::Error> errors;
  void corvexConnectionOnError(ZWCorvexConnection&, const kx::Error& e) override { errors.push_back(e); }
};

TEST(ZWCorvexServiceTest, EqualityRule) {
  auto a = service("uid-1", "10.0.0.1", "A");
  EXPECT_TRUE(a->isEqualToCorvexService(a.get()));
  EXPECT_TRUE(a->isEqualToCorvexService(service("uid-1", "10.9.9.9", "Other").get()));  // the id decides
  EXPECT_FALSE(a->isEqualToCorvexService(service("uid-2", "10.0.0.1", "A").get()));
  // `a` has an id and this service has none, so the id rule applies and fails even though the
  // address and name match.
  EXPECT_FALSE(a->isEqualToCorvexService(service(std::nullopt, "10.0.0.1", "A").get()));
  auto b = service(std::nullopt, "10.0.0.1", "A");
  EXPECT_TRUE(b->isEqualToCorvexService(service(std::nullopt, "10.0.0.1", "A").get()));
  EXPECT_TRUE(b->isEqualToCorvexService(service("uid-9", "10.0.0.1", "A").get()));  // only this one's id counts
  EXPECT_FALSE(b->isEqualToCorvexService(service(std::nullopt, "10.0.0.2", "A").get()));
  EXPECT_FALSE(b->isEqualToCorvexService(service(std::nullopt, "10.0.0.1", "B").get()));
  EXPECT_FALSE(b->isEqualToCorvexService(nullptr));
  // With no id, address or name on either side, the address-and-name rule cannot hold.
  EXPECT_FALSE(service(std::nullopt, std::nullopt, std::nullopt)->isEqualToCorvexService(
      service(std::nullopt, std::nullopt, std::nullopt).get()));
}

// Each row gives the type value, the inner and IM availability flags, whether the inner session
// should start, and the expected error code.
TEST(ZWCorvexConnectionTest, ServiceTypeTable) {
  struct Case {
    uint64_t type;
    bool inner, im;
    bool starts;
    std::optional<int64_t> error;
  };
  // Worked rows: 0 with inner available falls to the default branch and starts. 8 with only IM
  // available takes the default branch, neither starts nor errs. 3 without inner takes the
  // Corvex-combination branch and stays idle. 9 with neither flag reports -2002.
  const Case cases[] = {
      {1, false, false, true, {}},   {3, true, false, true, {}},    {3, false, false, false, {}},
      {5, true, true, true, {}},     {7, false, true, false, {}},   {2, true, true, false, {}},
      {4, true, false, false, {}},   {6, true, false, false, {}},   {0, true, false, true, {}},
      {8, false, true, false, {}},   {0, false, false, false, -2002}, {9, false, false, false, -2002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    auto d = std::make_shared<Delegate>();
    bool started = false;
    onLoop([&] {
      auto s = service("uid", "127.0.0.1", "Room");
      s->serviceType = c.type;
      s->innerCorvexServiceAvailable = c.inner;
      s->imServiceAvailable = c.im;
      s->innerCorvexDevice = std::make_shared<ZWInnerCorvexDeviceModel>();
      s->innerCorvexDevice->ipAddress = "127.0.0.1";
      // `vv` "2" passes the greater-than-1 check, so whether a start happens depends on the table
      // alone.
      s->innerCorvexDevice->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
      s->innerCorvexDevice->apkModel->corvexport = 1;  // nothing listens there
      s->innerCorvexDevice->apkModel->vv = "2";
      auto conn = std::make_shared<ZWCorvexConnection>(s, d);
      conn->connect();
      // A start is observed through the inner connection's `startConnectDate`, which stays empty
      // when `connect` was never reached.
      started = conn->innerNewCorvexConnection()->startConnectDate.has_value();
      // The device is attached on every read of the inner connection, even when nothing started.
      EXPECT_EQ(conn->innerNewCorvexConnection()->deviceModel, s->innerCorvexDevice);
      // Stops the attempt to port 1 so it cannot outlive its case.
      conn->innerNewCorvexConnection()->disConnect();
    });
    EXPECT_EQ(started, c.starts);
    ASSERT_EQ(d->errors.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(d->errors[0].code, *c.error);
      EXPECT_EQ(d->errors[0].domain, kx::ZWCorvexConnectionErrorDomain);
      EXPECT_EQ(d->errors[0].userInfo.at("errorInfo"), kx::Value("ZWCorvexServiceType is not correct!"));
    }
  }
  // Runs whatever the cases left queued on the loop before the test ends.
  loop().drain();
}

TEST(ZWCorvexConnectionTest, NoServiceAndOldReceiver) {
  auto d = std::make_shared<Delegate>();
  onLoop([&] {
    auto conn = std::make_shared<ZWCorvexConnection>(nullptr, d);
    conn->connect();
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_EQ(d->errors[0].code, -2001);
    EXPECT_EQ(d->errors[0].userInfo.at("errorInfo"), kx::Value("corvexService is nil!"));
    // A receiver app of version 1 is not started.
    auto s = service("uid", "127.0.0.1", "Room");
    s->serviceType = 1;
    s->innerCorvexDevice = std::make_shared<ZWInnerCorvexDeviceModel>();
    s->innerCorvexDevice->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
    s->innerCorvexDevice->apkModel->vv = "1";
    // Type 1 always reaches `corvexConnectService`, but a `vv` of "1" fails the version check, so
    // nothing starts.
    conn->connectToCorvexService(s);
    EXPECT_FALSE(conn->innerNewCorvexConnection()->startConnectDate.has_value());
    // The service is stored before the type switch, whether or not a start happens.
    EXPECT_EQ(conn->corvexService, s);
    EXPECT_EQ(ZWCorvexConnection::serviceTypeName(7),
              "ZWCorvexServiceTypeCorvex | ZWCorvexServiceTypeDlnaDMC | ZWCorvexServiceTypePublickNetwork");
  });
  // Still one error: the second connect reported nothing.
  EXPECT_EQ(d->errors.size(), 1u);
}

}  // namespace
