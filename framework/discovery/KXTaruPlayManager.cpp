/*
 * Publishes a receiver as two DNS-SD services, one video and one audio, and reports once whether
 * both registered. The public calls run their work on the run loop and wait for it. publishOnLoop
 * first withdraws the previous publication, then creates and starts both registrations. Results
 * come back through the delegate methods, which set a per-registration flag under mutex_ and then
 * let checkCallbackBlock decide whether to answer. A publication counter, raised on every stop,
 * lets a queued answer see that its publication has been withdrawn.
 */
#include "discovery/KXTaruPlayManager.h"

#include "base/run_loop.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace kx {

std::shared_ptr<KXTaruPlayManager> KXTaruPlayManager::sharedManager() {
  // Kept for the process; never destroyed at exit.
  static auto* manager = new std::shared_ptr<KXTaruPlayManager>(create(RunLoop::main()));
  return *manager;
}

std::shared_ptr<KXTaruPlayManager> KXTaruPlayManager::create(RunLoop& loop) {
  return std::shared_ptr<KXTaruPlayManager>(new KXTaruPlayManager(loop));
}

unsigned KXTaruPlayManager::videoFlag() const {
  std::lock_guard lock(mutex_);
  return videoFlag_;
}

unsigned KXTaruPlayManager::audioFlag() const {
  std::lock_guard lock(mutex_);
  return audioFlag_;
}

std::optional<std::string> KXTaruPlayManager::audioName() const {
  std::optional<std::string> deviceId;
  if (videoTXT_) {
    if (const Value* v = videoTXT_->find("deviceid"); v && !v->isNull()) {
      deviceId = v->description();
      // For example, a "deviceid" described as "a0:b1:c2:d3:e4:f5" becomes "a0b1c2d3e4f5".
      std::erase(*deviceId, ':');
    }
  }
  // If only one of the two parts is present, the name is still formatted.
  if (!deviceId && !name_) return std::nullopt;
  return format("%@@%@", deviceId, name_);
}

void KXTaruPlayManager::publishTaruPlayServicesName(const std::optional<std::string>& name,
                                                    const std::optional<std::string>& ip, int64_t videoPort,
                                                    int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                                                    const std::optional<Dictionary>& audioTXT,
                                                    KXBoolErrorBlock andBlock) {
  // Holding self keeps the manager alive until the synchronous call returns.
  auto self = shared_from_this();
  // sync waits for the lambda to finish, so the by-reference captures of the arguments stay valid.
  loop_.sync([&] { publishOnLoop(name, ip, videoPort, audioPort, videoTXT, audioTXT, std::move(andBlock)); });
}

void KXTaruPlayManager::publishOnLoop(const std::optional<std::string>& name, const std::optional<std::string>& ip,
                                      int64_t videoPort, int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                                      const std::optional<Dictionary>& audioTXT, KXBoolErrorBlock andBlock) {
  // Stopping first drops the old registrations and the old block and raises publication_, so
  // nothing from an earlier publication can answer this one.
  stopOnLoop();
  name_ = name;
  ip_ = ip;
  videoPort_ = videoPort;
  audioPort_ = audioPort;
  videoTXT_ = videoTXT;
  audioTXT_ = audioTXT;
  {
    std::lock_guard lock(mutex_);
    // With an empty andBlock, the slot stays empty after stopOnLoop, so this publication gets no
    // answer.
    if (andBlock) callbackBlock_ = std::move(andBlock);
  }
  // An incomplete publication keeps its stored fields and block, but both flags stay 0, so nothing
  // is ever answered.
  if (!name_ || !ip_ || !videoTXT_ || !audioTXT_) {
    // Both may be the cast service's, of any length: logged up to the bound.
    ZWNLOG_INFO("publish skipped: name %@ ip %@", loggableReceived(name_), loggableReceived(ip_));
    return;
  }
  // For example, the name "Kitchen" gives the host "Kitchen._airplay._tcp.local".
  const std::string host = *name_ + "._airplay._tcp.local";
  videoRegistration_ = KXDNSSDRegistration::initWithDomain("local.", "_airplay._tcp.", name_, host, ip_, videoPort_,
                                                           videoTXT_, &loop_);
  // A weak delegate keeps the registrations from holding the manager alive.
  videoRegistration_->delegate = weak_from_this();
  audioRegistration_ = KXDNSSDRegistration::initWithDomain("local.", "_raop._tcp.", audioName(), host, ip_,
                                                           audioPort_, audioTXT_, &loop_);
  audioRegistration_->delegate = weak_from_this();
  // Kept here: a failing start may already have ended this publication.
  auto video = videoRegistration_, audio = audioRegistration_;
  video->start();
  if (audioRegistration_ == audio) audio->start();
}

void KXTaruPlayManager::stop() {
  auto self = shared_from_this();
  loop_.sync([this] { stopOnLoop(); });
}

void KXTaruPlayManager::stopOnLoop() {
  name_.reset();
  ip_.reset();
  videoPort_ = audioPort_ = 0;
  videoTXT_.reset();
  audioTXT_.reset();
  {
    std::lock_guard lock(mutex_);
    videoFlag_ = audioFlag_ = 0;
    // A stored completion belongs to the publication being withdrawn.
    callbackBlock_ = nullptr;
    ++publication_;
  }
  // The registrations are moved out before they are stopped. A delegate call made during stop then
  // no longer matches in flagFor and is ignored.
  auto video = std::move(videoRegistration_), audio = std::move(audioRegistration_);
  if (video) video->stop();
  if (audio) audio->stop();
}

// Callers must hold mutex_. The match is by address against the current registrations only.
unsigned* KXTaruPlayManager::flagFor(KXDNSSDRegistration& registration) {
  if (videoRegistration_.get() == &registration) return &videoFlag_;
  if (audioRegistration_.get() == &registration) return &audioFlag_;
  return nullptr;  // a registration of an earlier publication
}

void KXTaruPlayManager::dnssdRegistrationDidRegister(KXDNSSDRegistration& registration) {
  {
    std::lock_guard lock(mutex_);
    unsigned* flag = flagFor(registration);
    if (!flag) return;
    *flag = 1;
  }
  // This call is made after the lock is released, because checkCallbackBlock locks the same
  // non-recursive mutex itself.
  checkCallbackBlock(std::nullopt);
}

void KXTaruPlayManager::dnssdRegistrationDidNotRegister(KXDNSSDRegistration& registration, const Error& error) {
  ZWNLOG_ERROR("DNS-SD registration %@ did not register: %@", loggableReceived(registration.name()), error);
  {
    std::lock_guard lock(mutex_);
    unsigned* flag = flagFor(registration);
    if (!flag) return;
    *flag = 2;
  }
  checkCallbackBlock(error);
}

void KXTaruPlayManager::checkCallbackBlock(const std::optional<Error>& error) {
  KXBoolErrorBlock block;
  bool ok = false;
  uint64_t publication = 0;
  {
    std::lock_guard lock(mutex_);
    if (!callbackBlock_) return;
    // The first branch is success with both flags at 1. The else-if waits while neither flag is 2;
    // for example, video 1 and audio 0 returns here. Video 1 and audio 2 answers failure.
    if (videoFlag_ == 1 && audioFlag_ == 1) ok = true;
    else if (videoFlag_ != 2 && audioFlag_ != 2) return;
    // Taking the block out means a later flag change finds an empty slot, so each stored block is
    // called at most once.
    block = std::move(callbackBlock_);
    callbackBlock_ = nullptr;
    publication = publication_;
  }
  // Answered from the loop, never from inside the publishing call, and only
  // while that publication still stands.
  std::weak_ptr<KXTaruPlayManager> weak = weak_from_this();
  // The error passed on is the one from the registration whose failure triggered this check.
  std::optional<Error> answer = ok ? std::nullopt : error;
  loop_.post([weak, block, ok, answer, publication] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // A stop or a new publication since this answer was queued changes the counter, so the
      // answer is dropped.
      if (self->publication_ != publication) return;
    }
    // The block runs without mutex_ held, so it may call back into the manager.
    block(ok, answer);
  });
}

}  // namespace kx
