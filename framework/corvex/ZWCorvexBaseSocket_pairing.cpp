// The three pairing steps of ZWCorvexBaseSocket: the requests' bodies come from
// the handshake tool that htvInt selects (2: SRP-6a login, otherwise
// Ed25519/X25519), the replies' bodies go back to it, and the third reply
// installs both session cipher states.
#include "base/format.h"
#include "corvex/ZWCorvexBaseSocket.h"
#include "crypto/ZWAuthHandsTool.h"
#include "crypto/ZWShakeHandsTool.h"
#include "log/ZWNLog.h"

// Holds both handshake sessions, though htvInt decides which one a pairing run uses. Both are
// created together and both are destroyed when the struct is deleted.
struct ZWCorvexPairingStates {
  pair_session* pairSessionRef = nullptr;
  srp_auth_session* srpAuthSession = nullptr;
  ~ZWCorvexPairingStates() {
    pair_session_destroy(pairSessionRef);
    srp_auth_session_destroy(srpAuthSession);
  }
};

// Allocates the struct and both sessions in one step. The pointer is handed back to the caller,
// and ZWCorvexPairingStatesDestroy deletes it, which runs the destructor's two destroy calls.
ZWCorvexPairingStates* ZWCorvexPairingStatesCreate() {
  auto* states = new ZWCorvexPairingStates();
  states->pairSessionRef = pair_session_create();
  states->srpAuthSession = srp_auth_session_create();
  return states;
}

void ZWCorvexPairingStatesDestroy(ZWCorvexPairingStates* states) { delete states; }

namespace {
// Gives the body of a whole received message to the handshake tools. If the message has no body,
// or the analysis cannot split it, the result is empty bytes, so the tool still runs and judges an
// empty input.
kx::Bytes replyBody(const std::shared_ptr<ZWWriteSingleData>& data) {
  return ZWAnalysis::getBodyDataInHttpCompletePackage(ZWByteView(data->data)).value_or(kx::Bytes());
}
// Used only for the log lines. A request whose head cannot be found logs as an empty string.
std::string headOf(const kx::Bytes& request) {
  ZWByteView v(request);
  return ZWAnalysis::getHeadStrInHttpCompletePackage(v).value_or("");
}
}  // namespace

// Answers nullopt when the states are missing, when the session the mode needs is null, or when
// the step-1 screen code does not fit. Every caller turns nullopt into pairingFailed. htvInt 2
// selects the SRP tool and any other value the ECDH tool. In both branches any step other than 1
// or 2 builds the third message.
std::optional<kx::Bytes> ZWCorvexBaseSocket::pairingRequestBody(int step) {
  if (!pairingStates_) return std::nullopt;
  if (htvInt == 2) {
    srp_auth_session* srp = pairingStates_->srpAuthSession;
    if (!srp) return std::nullopt;
    if (step == 1) {
      // The SRP state's password field holds the code as zero-terminated text
      // of at most 63 bytes; a longer code is refused, never cut or overrun.
      if (!screenCode.empty() && !srp_auth_session_set_screen_code(srp, screenCode)) {
        ZWNLOG_ERROR("Corvex%@ screen code of %zu bytes does not fit the SRP password field", className(),
                     screenCode.size());
        return std::nullopt;
      }
      // atvInt is copied into the SRP state just before M1 is built, so the value in force when
      // corvexSetup runs is the one the first message uses.
      srp->password_mode = atvInt;
      return ZWAuthHandsTool::shakeHandsSrpM1Client(srp);
    }
    return step == 2 ? ZWAuthHandsTool::shakeHandsSrpM2Client(srp) : ZWAuthHandsTool::shakeHandsSrpM3Client(srp);
  }
  pair_session* session = pairingStates_->pairSessionRef;
  if (!session) return std::nullopt;
  switch (step) {
    case 1:
      return ZWShakeHandsTool::shakeHandsEcdhM1Client(session);
    case 2:
      return ZWShakeHandsTool::shakeHandsEcdhM2Client(session);
    default:
      return ZWShakeHandsTool::shakeHandsEcdhM3Client(session);
  }
}

// Step 1 of pairing, queued with tag 100. Its reply handler below calls corvexVerify on success,
// and that handler's reply calls corvexVerifySecond. One call here therefore chains all three
// steps, and a failure at any step stops the chain through pairingFailed.
void ZWCorvexBaseSocket::corvexSetup() {
  auto body = pairingRequestBody(1);
  if (!body) {
    pairingFailed();
    return;
  }
  kx::Bytes request = buildRequest("POST /corvex-setup HTTP/1.1\r\n", "Content-Type: application/octet-stream\r\n", *body);
  ZWNLOG_INFO("新Corvex%@--Setup data到队列\r\n%@ bodyData.length %zd htvInt:%zd atvInt:%zd", className(),
              headOf(request), static_cast<int64_t>(body->size()), htvInt, atvInt);
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 100));
}

void ZWCorvexBaseSocket::corvexVerify() {
  auto body = pairingRequestBody(2);
  if (!body) {
    pairingFailed();
    return;
  }
  kx::Bytes request =
      buildRequest("POST /corvex-verify HTTP/1.1\r\n", "Content-Type: application/octet-stream\r\n", *body);
  ZWNLOG_INFO("新Corvex%@--corvex-verify data到队列\r\n%@ bodyData.length:%zd", className(), headOf(request),
              static_cast<int64_t>(body->size()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 101));
}

void ZWCorvexBaseSocket::corvexVerifySecond() {
  auto body = pairingRequestBody(3);
  if (!body) {
    pairingFailed();
    return;
  }
  // Steps 2 and 3 use the same path and headers. Only the tag (101 or 102) and the body built for
  // that step tell them apart.
  kx::Bytes request =
      buildRequest("POST /corvex-verify HTTP/1.1\r\n", "Content-Type: application/octet-stream\r\n", *body);
  ZWNLOG_INFO("新Corvex%@--corvexVerifySecond data到队列\r\n%@ bodyData.length:%zd", className(), headOf(request),
              static_cast<int64_t>(body->size()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 102));
}

// The setup reply goes to the same tool that built the request. Missing states or a body the tool
// rejects fail the pairing instead of sending step 2.
void ZWCorvexBaseSocket::responseCorvexSetupSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  bool ok = false;
  if (pairingStates_) {
    ok = htvInt == 2 ? ZWAuthHandsTool::shakeHandsSrpM1Server(pairingStates_->srpAuthSession, replyBody(data))
                     : ZWShakeHandsTool::shakeHandsEcdhM1Server(pairingStates_->pairSessionRef, replyBody(data));
  }
  if (ok) corvexVerify();
  else pairingFailed();
}

void ZWCorvexBaseSocket::responseCorvexVerifySingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  bool ok = false;
  if (pairingStates_) {
    ok = htvInt == 2 ? ZWAuthHandsTool::shakeHandsSrpM2Server(pairingStates_->srpAuthSession, replyBody(data))
                     : ZWShakeHandsTool::shakeHandsEcdhM2Server(pairingStates_->pairSessionRef, replyBody(data));
  }
  if (ok) corvexVerifySecond();
  else pairingFailed();
}

// On success the tool hands out new send and receive cipher states. Any earlier states are cleaned
// up before being replaced, so a repeated third reply does not leave old ones allocated. From here
// isEncrypted answers true.
void ZWCorvexBaseSocket::responseCorvexVerifySecondSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  ssl_chacha_ctx* send = nullptr;
  ssl_chacha_ctx* receive = nullptr;
  bool ok = false;
  if (pairingStates_) {
    ok = htvInt == 2 ? ZWAuthHandsTool::shakeHandsSrpM3Server(pairingStates_->srpAuthSession, replyBody(data), &send,
                                                              &receive)
                     : ZWShakeHandsTool::shakeHandsEcdhM3Server(pairingStates_->pairSessionRef, replyBody(data), &send,
                                                                &receive);
  }
  if (!ok) {
    pairingFailed();
    return;
  }
  ssl_chacha_cleanup(ecrypt_ctx);
  ssl_chacha_cleanup(decrypt_ctx);
  ecrypt_ctx = send;
  decrypt_ctx = receive;
  // The delegate hears of completion only after both ciphers are installed. Anything it queues
  // from this callback is therefore marked for encryption, since QueueEntry records whether the
  // sending cipher existed when it was queued.
  withDelegate([&](auto& d) { d.corvexBaseSocketVerifySecondReply(*this); });
}
