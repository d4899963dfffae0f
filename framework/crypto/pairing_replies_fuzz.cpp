// Hostile receiver replies for the three pair-verify checkers. The first byte
// picks the checker (stage 2, 4 or 6); the rest is the reply body. Each input
// runs on a copy of a session that has built its stage-1 and stage-3 bodies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/ZWShakeHandsTool.h"
#include "log/ZWNLog.h"

namespace {
const pair_session& prepared() {
  static pair_session* s = [] {
    ZWNLog::enableZWNLog(false);  // the failure lines would drown the output
    pair_session* p = pair_session_create();
    if (!ZWShakeHandsTool::shakeHandsEcdhM1Client(p) || !ZWShakeHandsTool::shakeHandsEcdhM2Client(p)) __builtin_trap();
    return p;
  }();
  return *s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pair_session session;
  std::memcpy(&session, &prepared(), sizeof session);
  kx::Bytes reply(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      if (ZWShakeHandsTool::shakeHandsEcdhM1Server(&session, reply) && reply.size() < 8) __builtin_trap();
      break;
    case 1:
      (void)ZWShakeHandsTool::shakeHandsEcdhM2Server(&session, reply);
      break;
    case 2: {
      ssl_chacha_ctx *ctx = nullptr, *dctx = nullptr;
      bool ok = ZWShakeHandsTool::shakeHandsEcdhM3Server(&session, reply, &ctx, &dctx);
      if (ok != (ctx != nullptr) || ok != (dctx != nullptr)) __builtin_trap();
      ssl_chacha_cleanup(ctx);
      ssl_chacha_cleanup(dctx);
      break;
    }
  }
  return 0;
}
