/*
 * Listens on a port the system chooses, for receivers to connect back to, and turns their text
 * packets into delegate calls. Clients are accepted and kept in clientAry_ only while their host
 * is the current or last receiver the facade reports, up to a configured limit. Each read arms the
 * next one, then classifies the packet; only valid UTF-8 counts. Occupy, user-stop and time-delay
 * events go to a weakly held delegate guarded by delegateMutex_. start runs on the main run loop,
 * where the listening socket is created.
 */
#include "cast/KXCastReceiveService.h"

#include <algorithm>
#include <string_view>

#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXCastServiceFacade.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace kx {

// The default of 8 can be overridden through the castReceive.maxClients setting, which is read
// again for each accepted client.
KX_PROTOCOL_DEFAULT(castReceiveMaxClients, "castReceive.maxClients", Value(8),
                    "receiver event server: most accepted clients kept at once; a new one past it closes the oldest");

namespace {

constexpr int kListenAttempts = 5;

size_t maxClients() {
  int64_t n = protocolSetting("castReceive.maxClients").integerValue();
  // Clamps the setting to 1…1024: 0 or a negative value gives 1 and 5000 gives 1024. A setting
  // that is not a number reads as 0 and so gives 1.
  return static_cast<size_t>(std::clamp<int64_t>(n, 1, 1024));
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the code points, or none for bytes that are not UTF-8 text.
std::optional<std::u32string> decodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp, min;
    if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07, min = 0x10000;
    else return std::nullopt;
    // Refuses a multi-byte sequence that is cut off by the end of the text.
    if (i + static_cast<size_t>(extra) >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Example: E4 B8 AD builds 0x4, then 0x138, then 0x4E2D and is kept. The overlong C0 80 builds
    // 0, below the two-byte minimum 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::shared_ptr<KXCastReceiveService> KXCastReceiveService::create() {
  auto service = std::make_shared<KXCastReceiveService>(Private{});
  // start runs synchronously on the main run loop, so the port is known, or the failure logged,
  // before create returns.
  RunLoop::main().sync([&] { service->start(); });
  return service;
}

KXCastReceiveService::~KXCastReceiveService() {
  ZWNLOG_INFO("KXCastReceiveService断开");
  // Detaches this service from the listening socket and from every client, so none of them still
  // has it as delegate.
  if (serviceSocket_) serviceSocket_->setDelegate({});
  for (auto& client : clientAry_) client->setDelegate({});
}

std::weak_ptr<KXCastReceiveServiceDelegate> KXCastReceiveService::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

void KXCastReceiveService::setDelegate(std::weak_ptr<KXCastReceiveServiceDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void KXCastReceiveService::start() {
  serviceSocket_ = AsyncSocket::create(weak_from_this(), RunLoop::main());
  // Makes up to kListenAttempts tries on port 0, which lets the system choose. Each try
  // disconnects first, and the first one whose acceptOnPort result tests false counts as success.
  // If every try fails, onPort_ is not assigned.
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    serviceSocket_->disconnect();
    if (!serviceSocket_->acceptOnPort(0)) {
      onPort_ = serviceSocket_->localPort();
      ZWNLOG_INFO("Receive服务端创建成功,本地端口OnPort:%d", onPort_);
      return;
    }
  }
  ZWNLOG_INFO("服务端创建失败");
}

bool KXCastReceiveService::peerAllowed(const AsyncSocket& sock) const {
  auto facade = KXCastServiceFacade::shared();
  // Gives false when the facade is gone, so no client is accepted without it.
  return facade && facade->isCurrentOrLastReceiverAddress(sock.connectedHost());
}

void KXCastReceiveService::removeClient(const AsyncSocket& sock) {
  // Matches by address, because the callbacks receive the socket by reference.
  clientAry_.erase(std::remove_if(clientAry_.begin(), clientAry_.end(), [&](auto& c) { return c.get() == &sock; }),
                   clientAry_.end());
}

void KXCastReceiveService::socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> newSocket) {
  // A refused socket is detached before it is disconnected and never enters clientAry_.
  if (!peerAllowed(*newSocket)) {
    ZWNLOG_INFO("Receive服务端拒绝连接:%@,不是当前或上一个接收端", newSocket->connectedHost());
    newSocket->setDelegate({});
    newSocket->disconnect();
    return;
  }
  // At the limit the oldest client is dropped first: with a limit of 8 and 8 clients, the ninth
  // evicts the first one accepted.
  if (clientAry_.size() >= maxClients()) {
    auto oldest = clientAry_.front();
    clientAry_.erase(clientAry_.begin());
    oldest->setDelegate({});
    oldest->disconnect();
  }
  clientAry_.push_back(newSocket);
  // Starts the first read; socketDidReadData arms the next read after each packet.
  newSocket->readData(-1, 0);
}

void KXCastReceiveService::socketDidReadData(AsyncSocket& sock, const Bytes& data, long) {
  // The cast may have moved to another receiver since this client connected.
  if (!peerAllowed(sock)) {
    ZWNLOG_INFO("Receive服务端拒绝连接:%@,不是当前或上一个接收端", sock.connectedHost());
    // keep holds the socket alive until return, because removeClient may drop the reference held
    // in clientAry_ while this callback still uses sock.
    auto keep = sock.shared_from_this();
    sock.setDelegate({});
    sock.disconnect();
    removeClient(sock);
    return;
  }
  // The next read is armed before parsing, so the client goes on being read whatever the packet
  // holds.
  sock.readData(-1, 0);
  parseOnePacket(data);
}

void KXCastReceiveService::socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>&) {
  // A disconnect of the listening socket, such as during start's retries, is not treated as a
  // client removal.
  if (&sock == serviceSocket_.get()) return;
  ZWNLOG_INFO("%s", __PRETTY_FUNCTION__);
  removeClient(sock);
}

KXCastReceiveService::Event KXCastReceiveService::eventForPacket(const Bytes& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  Event event;
  // A packet that is not UTF-8 gives Kind::None.
  if (!decodeUTF8(text)) return event;
  // The corvex-event check comes before the others, and within it preempt_stopped is checked
  // before force_stopped. A corvex-event packet with neither stays None even if it also contains
  // /userstop.
  if (contains(text, " /corvex-event")) {
    if (contains(text, "preempt_stopped")) event.kind = Event::Kind::Occupy;
    else if (contains(text, "force_stopped")) event.kind = Event::Kind::UserStop;
  } else if (contains(text, " /userstop")) {
    event.kind = Event::Kind::UserStop;
  } else if (contains(text, " /timedelay")) {
    event.kind = Event::Kind::TimeDelay;
    event.delay = timeDelayForPacket(data);
  }
  return event;
}

std::optional<int64_t> KXCastReceiveService::timeDelayForPacket(const Bytes& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto decoded = decodeUTF8(text);
  if (!decoded) return std::nullopt;
  static const std::u32string kMark = U"time:";
  size_t at = decoded->find(kMark);
  if (at == std::u32string::npos) return std::nullopt;
  size_t start = at + kMark.size();
  // At least five code points must follow the mark: the one right after the colon is skipped and
  // the next four are read as the figure.
  if (decoded->size() - start < 5) return std::nullopt;
  std::u32string figure = decoded->substr(start + 1, 4);
  size_t i = 0;
  while (i < figure.size() && isSpace(figure[i])) ++i;
  bool negative = false;
  if (i < figure.size() && (figure[i] == '+' || figure[i] == '-')) negative = figure[i++] == '-';
  int64_t value = 0;
  while (i < figure.size() && figure[i] >= '0' && figure[i] <= '9') value = value * 10 + (figure[i++] - '0');
  return negative ? -value : value;
}

void KXCastReceiveService::parseOnePacket(const Bytes& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The packet text is logged, through loggableReceived, only when it is valid UTF-8; otherwise a
  // null is logged.
  ZWNLOG_INFO("serviceSocket收到的dataString:\r\n%@",
              decodeUTF8(text) ? std::optional<std::string>(loggableReceived(text)) : std::nullopt);
  Event event = eventForPacket(data);
  // The delegate is locked once per packet; if it is gone, Occupy and UserStop do nothing.
  auto target = delegate().lock();
  switch (event.kind) {
    case Event::Kind::Occupy:
      if (target) target->castReceiveServiceReceivedOccupy();
      break;
    case Event::Kind::UserStop:
      if (target) target->castReceiveServiceReceivedUserStop();
      break;
    case Event::Kind::TimeDelay:
      // TimeDelay goes through respondReceivNetworkPacket, which reads the delay from the packet
      // again.
      respondReceivNetworkPacket(data);
      break;
    case Event::Kind::None:
      break;
  }
}

void KXCastReceiveService::respondReceivNetworkPacket(const Bytes& data) {
  auto delay = timeDelayForPacket(data);
  // A packet whose delay cannot be read sends nothing to the delegate.
  if (!delay) return;
  if (auto target = delegate().lock()) target->respondReceivNetwork(*delay);
}

}  // namespace kx
