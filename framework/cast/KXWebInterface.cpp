/*
 * Sends each cast-service and receiver request the framework makes and turns its answer into a
 * completion call. Each public method reads the facade's configuration through readConfig, builds
 * the URL with URLText so every piece is escaped, and hands a request to send. send decodes the
 * body and runs the handler on the main run loop, where the matching evaluate function from the
 * webinterface namespace maps the answer to the completion's arguments. The two operations that
 * talk to a receiver directly instead run askReceiverFromWorker on a detached thread and post
 * their completion back to the main run loop. No state is shared between calls.
 */
#include "cast/KXWebInterface.h"

#include <chrono>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXCastServiceFacade.h"
#include "cast/KXIpConvertTool.h"
#include "cast/KXServiceModel.h"
#include "cast/KXWebInterfaceAnswers.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"
#include "platform/http_client.h"

namespace kx {

// Registers the setting that reportClientInfoCompleteBlock reads through protocolSettingString for
// its first path segment; the value given here is only the default.
KX_PROTOCOL_DEFAULT(castServiceReportPathSegment, "castService.reportPathSegment", Value("deskbeam"),
                    "client-information report: the fixed first path segment (the receiver's web site) before "
                    "/tv/app/reportclientinfo");

using namespace webinterface;

namespace {

// In seconds; every POST built by postRequest uses it, while the client report sets kReportTimeout
// instead.
constexpr double kServiceTimeout = 5.0;
constexpr double kReportTimeout = 10.0;
constexpr int kReportEventPort = 53990;
// The inclusive range that setNormalModeWithCastCode walks: eleven ports, 30000 through 30010.
constexpr int64_t kFirstControlPort = 30000;
constexpr int64_t kLastControlPort = 30010;

// A snapshot of three facade settings. The defaults (empty address, port 0, plain HTTP) stand when
// no facade is registered.
struct ServiceConfig {
  std::string address;
  int64_t port = 0;
  bool https = false;
};

// Read fresh on each call, so a changed configuration takes effect with the next request. With no
// shared facade, the empty address makes every caller fail at once with 4043.
ServiceConfig readConfig() {
  ServiceConfig config;
  if (auto facade = KXCastServiceFacade::shared()) {
    config.address = facade->valueForKey("serviceIpAddress").stringValue();
    config.port = facade->valueForKey("servicePort").integerValue();
    config.https = facade->valueForKey("isHttpsRequest").boolValue();
  }
  return config;
}

Error noAddressError() { return frameworkError(4043, "服务器地址未设置"); }

using AnswerHandler = std::function<void(std::optional<Dictionary> answer, std::optional<Error> error)>;

// One request in a session of its own, which ends with its one task; the
// handler runs on the main run loop with the decoded answer.
void send(URLRequest request, AnswerHandler handler) {
  // The completion lambda holds the only lasting reference, so the session lives exactly as long
  // as its one task is pending.
  auto session = std::make_shared<URLSession>(&RunLoop::main());
  URLSession& s = *session;
  s.dataTaskWithRequest(std::move(request), [session, handler = std::move(handler)](
                                                std::optional<Bytes> data, std::optional<URLResponse>,
                                                std::optional<Error> error) mutable {
    // decodeAnswer yields none for a missing or empty body and for JSON that is not an object, so
    // handlers only ever see a dictionary; the transport error is passed along unchanged beside
    // it.
    handler(decodeAnswer(data), std::move(error));
    // Released after this completion has returned, never on the session's own thread.
    RunLoop::main().post([finished = std::move(session)] {});
  });
}

URLRequest postRequest(const std::string& url) {
  URLRequest request;
  request.URL = url;
  request.HTTPMethod = "POST";
  request.timeoutInterval = kServiceTimeout;
  return request;
}

// Whole seconds since the epoch, rounded by %.0f. The caller computes it once so that the t
// parameter and the signing token carry the same text.
std::string unixTimeText() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format("%.0f", seconds);
}

// The guest-mode switch at a receiver: "open" turns guest mode on, "close" off.
std::string receiverSwitchURL(const std::string& address, int64_t port, const char* mode) {
  // Always plain HTTP to the receiver's own port. The JSON goes through value, so braces and
  // quotes are escaped while ':' stays: mode open gives data=%7B%22guestMode%22:%22open%22%7D.
  URLText url;
  url.literal("http://").host(address).literal(format(":%zd", port));
  url.literal("/conference/pushSettings?type=visitorAuth&data=");
  url.value(std::string("{\"guestMode\":\"") + mode + "\"}");
  return url.str();
}

// The worker's side of one receiver request: sends it, waits until the main
// run loop has evaluated the answer, and returns that evaluation.
ModeOutcome askReceiverFromWorker(const std::string& url) {
  // Must not run on the main run loop. The promise is fulfilled by a handler that send schedules
  // there, so waiting on it from the run loop itself would never return.
  ZWNLOG_INFO("请求urlStr:%@", loggableURL(url));
  auto evaluated = std::make_shared<std::promise<ModeOutcome>>();
  send(postRequest(url), [url, evaluated](std::optional<Dictionary> answer, std::optional<Error> error) {
    ZWNLOG_INFO("请求结果dataDic--%@,error:%@,url:%@", loggableReceived(loggableAnswer(answer)), error,
                loggableURL(url));
    evaluated->set_value(evaluateReceiverAnswer(answer, error));
  });
  // Blocks this worker until the handler has set the value, so requests from one worker run
  // strictly one after another.
  return evaluated->get_future().get();
}

// A worker of the global concurrent queue; the run loop is never blocked.
void runOnWorker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// True for a null model, a missing or empty address, or agent port 0. Both guest-mode ways refuse
// such a model with 4053 before sending anything.
bool isMissingModel(const std::shared_ptr<KXServiceModel>& model) {
  return !model || !model->ipAddress || model->ipAddress->empty() || model->agentPort == 0;
}

}  // namespace

void KXWebInterface::requestCastReceiveInfoWithCastCode(const std::string& castCode,
                                                        CastReceiveInfoBlock completeBlock) {
  ServiceConfig config = readConfig();
  if (config.address.empty()) {
    completeBlock(400, nullptr, noAddressError());
    return;
  }
  // Computed once and used for both t and the token, so the service can recompute the same
  // signature; two separate reads could straddle a second boundary.
  std::string timeText = unixTimeText();
  URLText url = serviceBase(config.address, config.port, config.https);
  url.literal("/apicode/codeAuth?code=").value(castCode);
  url.literal("&v=1.1&t=").value(timeText);
  // The token is the MD5 from signingToken; loggableURL blanks its value in the log line below.
  url.literal("&token=").value(signingToken(castCode, timeText));
  ZWNLOG_INFO("请求urlStr:%@", loggableURL(url.str()));
  send(postRequest(url.str()),
       [castCode, block = std::move(completeBlock)](std::optional<Dictionary> answer, std::optional<Error> error) {
         ZWNLOG_INFO("请求结果dataDic--%@,error:%@", loggableReceived(loggableAnswer(answer)), error);
         // castCode is captured so that a found receiver is stamped with the code that was typed.
         CastCodeOutcome out = evaluateCastCodeAnswer(answer, error, castCode);
         block(out.result, std::move(out.model), std::move(out.error));
       });
}

void KXWebInterface::matchDeviceServiceModelWith(const std::string& keyword, int64_t page, int64_t pageNumber,
                                                 MatchDeviceBlock completeBlock) {
  // The checks run in order and only the first failure is reported, each synchronously. For
  // example, an empty keyword together with page 0 gives 4100, not 4101.
  if (keyword.empty()) {
    completeBlock(false, 0, std::nullopt, frameworkError(4100, "关键词为空"));
    return;
  }
  if (page < 1) {
    completeBlock(false, 0, std::nullopt, frameworkError(4101, "页索引参数异常"));
    return;
  }
  if (pageNumber <= 0) {
    completeBlock(false, 0, std::nullopt, frameworkError(4102, "单页数量参数异常"));
    return;
  }
  requestCastReceiveServiceAryWithKeyword(keyword, page, pageNumber, std::move(completeBlock));
}

void KXWebInterface::requestCastReceiveServiceAryWithKeyword(const std::string& keyword, int64_t page,
                                                             int64_t pageNumber, MatchDeviceBlock completeBlock) {
  ServiceConfig config = readConfig();
  if (config.address.empty()) {
    completeBlock(false, 0, std::nullopt, noAddressError());
    return;
  }
  URLText url = serviceBase(config.address, config.port, config.https);
  url.literal("/apicode/likeEQdata?vals=").value(keyword);
  // page and pageNumber go in unchanged. page also travels into the handler so
  // evaluateSearchAnswer can tell an out-of-range page from an empty result.
  url.literal(format("&pageNum=%ld&pageSize=%ld", page, pageNumber));
  std::string text = url.str();
  send(postRequest(text),
       [text, page, block = std::move(completeBlock)](std::optional<Dictionary> answer, std::optional<Error> error) {
         ZWNLOG_INFO("请求url:%@匹配设备dataDic--%@,error:%@", loggableURL(text),
                     loggableReceived(loggableAnswer(answer)), error);
         SearchOutcome out = evaluateSearchAnswer(answer, error, page);
         block(out.ok, out.total, std::move(out.models), std::move(out.error));
       });
}

void KXWebInterface::adminAuthWithName(const std::string& name, const std::string& password,
                                       AdminAuthBlock completeHandler) {
  ServiceConfig config = readConfig();
  if (config.address.empty()) {
    completeHandler(false, std::nullopt, noAddressError());
    return;
  }
  URLText url = serviceBase(config.address, config.port, config.https);
  url.literal("/apicode/visitorAuth?username=").value(name);
  // The password is a query value, escaped like any other; only the log line drops it, through
  // loggableURL.
  url.literal("&password=").value(password);
  std::string text = url.str();
  ZWNLOG_INFO("请求urlStr:%@", loggableURL(text));
  send(postRequest(text),
       [text, block = std::move(completeHandler)](std::optional<Dictionary> answer, std::optional<Error> error) {
         ZWNLOG_INFO("请求结果dataDic--%@,error:%@,url:%@", loggableReceived(loggableAnswer(answer)), error,
                     loggableURL(text));
         AuthOutcome out = evaluateAuthAnswer(answer, error);
         // The token is none when the answer's data holds no string token, even on status 200.
         block(out.ok, std::move(out.token), std::move(out.error));
       });
}

void KXWebInterface::setGuestModeWithServiceModel(std::shared_ptr<KXServiceModel> serviceModel,
                                                  const std::string& token, ModeBlock completeHandler) {
  ServiceConfig config = readConfig();
  if (config.address.empty()) {
    completeHandler(false, noAddressError());
    return;
  }
  // Checked after the address, so a missing configuration is reported ahead of a bad model.
  if (isMissingModel(serviceModel)) {
    completeHandler(false, frameworkError(4053, "设备模型为空或类型异常"));
    return;
  }
  URLText url = serviceBase(config.address, config.port, config.https);
  url.literal("/apicode/setGuestMode?ip=").value(*serviceModel->ipAddress);
  url.literal(format("&agentPort=%zd", serviceModel->agentPort));
  url.literal("&token=").value(token);
  std::string text = url.str();
  ZWNLOG_INFO("请求urlStr:%@", loggableURL(text));
  send(postRequest(text),
       [text, block = std::move(completeHandler)](std::optional<Dictionary> answer, std::optional<Error> error) {
         ZWNLOG_INFO("请求结果dataDic--%@,error:%@,url:%@", loggableReceived(loggableAnswer(answer)), error,
                     loggableURL(text));
         ModeOutcome out = evaluateGuestModeAnswer(answer, error);
         block(out.ok, std::move(out.error));
       });
}

void KXWebInterface::setGuestModeWithServiceModelWayTwo(std::shared_ptr<KXServiceModel> serviceModel,
                                                        const std::string&, ModeBlock completeHandler) {
  // The service address must be configured even though this way sends only to the receiver.
  if (readConfig().address.empty()) {
    completeHandler(false, noAddressError());
    return;
  }
  if (isMissingModel(serviceModel)) {
    completeHandler(false, frameworkError(4053, "设备模型数据缺失或类型异常"));
    return;
  }
  std::string url = receiverSwitchURL(*serviceModel->ipAddress, serviceModel->agentPort, "open");
  // Everything the worker needs is captured by value, because the detached thread outlives this
  // call.
  runOnWorker([url, block = std::move(completeHandler)]() mutable {
    ModeOutcome out = askReceiverFromWorker(url);
    // Posts the outcome back so the completion runs on the main run loop, like the other
    // operations.
    RunLoop::main().post([out = std::move(out), block = std::move(block)] { block(out.ok, out.error); });
  });
}

void KXWebInterface::setNormalModeWithCastCode(const std::string& castCode, ModeBlock completeHandler) {
  // Turns the six-digit code into an address. A code the tool cannot convert, or one that yields
  // an empty ip, fails synchronously with 4045.
  auto converted = KXIpConvertTool::convertSixStringToIpAndPort(castCode);
  std::string address = converted ? converted->at("ip").stringValue() : std::string();
  if (address.empty()) {
    completeHandler(false, frameworkError(4045, "投屏码错误，非定义投屏码规则"));
    return;
  }
  runOnWorker([address, block = std::move(completeHandler)]() mutable {
    ModeOutcome current;
    // Tries each port in turn and waits for each answer. A transport failure (nothing listening)
    // leaves answered false and moves on, while any JSON object, even one with a non-200 status,
    // stops the search. Example: 30000 refuses and 30001 answers {"status":200}, so the loop
    // breaks with ok true. If no port answers, the outcome from 30010 is reported.
    for (int64_t port = kFirstControlPort; port <= kLastControlPort; ++port) {
      ModeOutcome out = askReceiverFromWorker(receiverSwitchURL(address, port, "close"));
      current.ok = out.ok;
      current.error = out.error;
      if (out.answered) break;
    }
    RunLoop::main().post([current = std::move(current), block = std::move(block)] { block(current.ok, current.error); });
  });
}

void KXWebInterface::reportClientInfoCompleteBlock(ReportBlock completeBlock) {
  auto facade = KXCastServiceFacade::shared();
  // The report goes to the facade's current service model, not to the configured service address.
  std::shared_ptr<KXServiceModel> model = facade ? facade->serviceModel() : nullptr;
  if (!model || !model->ipAddress || model->ipAddress->empty()) {
    completeBlock(0, noAddressError());
    return;
  }
  Value userId = facade->valueForKey("userId");
  URLText url;
  // HTTPS to the receiver's remote port, with the configurable path segment placed before the
  // fixed path.
  url.literal("https://").host(*model->ipAddress).literal(format(":%ld", model->remotePort));
  url.literal("/").literal(protocolSettingString("castService.reportPathSegment"));
  // A null userId is sent as a fixed placeholder text rather than being left out.
  url.literal("/tv/app/reportclientinfo?UserId=").value(userId.isNull() ? "(null)" : userId.stringValue());
  url.literal("&DeviceType=").value("macOS-" + KXCastFoundationTool::getSystemVersion().value_or(""));
  url.literal(format("&eventPort=%d", kReportEventPort));
  URLRequest request;
  request.URL = url.str();
  request.HTTPMethod = "GET";
  request.timeoutInterval = kReportTimeout;
  request.setValue("deflate", "Accept-Encoding");
  ZWNLOG_INFO("请求urlStr%@", loggableURL(request.URL));
  send(std::move(request), [block = std::move(completeBlock)](std::optional<Dictionary> answer,
                                                              std::optional<Error> error) {
    ZWNLOG_INFO("请求结果%@-error:%@", loggableReceived(loggableAnswer(answer)), error);
    // Result 200 only when the answer object has a mac key; its status is never read.
    ReportOutcome out = evaluateReportAnswer(answer, error);
    block(out.result, std::move(out.error));
  });
}

}  // namespace kx
