/*
 * Keeps one SnipManager per object and passes the session's ending, through the static
 * MacShotCallBack, to the function and caller stored in static fields, so only the latest
 * StartSceenShot's function is called. EndSilently clears those fields before it terminates, which
 * turns the ending into no report at all; the other statics answer platform questions without a
 * session.
 */
#include "frame_grab/screen_shot.h"

#include "frame_grab/qt_host.h"
#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_log.h"
#include "frame_grab/snip_manager.h"

ScreenShot::Callback ScreenShot::callback_;
void* ScreenShot::pCaller_ = nullptr;

ScreenShot::ScreenShot() : manager_(new SnipManager) {}

ScreenShot::~ScreenShot() {
  // A session still running is ended without a report before its manager is deleted.
  if (manager_ && manager_->isWorking) EndSilently();
  delete manager_;
}

void ScreenShot::StartSceenShot(void* caller, Callback callback) {
  callback_ = std::move(callback);
  pCaller_ = caller;
  manager_->startCapture(&ScreenShot::MacShotCallBack);
}

void ScreenShot::TerminationScreenShot() { manager_->TerminationCapture(); }

void ScreenShot::EndSilently() {
  // Cleared only while it still points here, so a callback set by someone else stays in place.
  if (SnipManager::g_callback == &ScreenShot::MacShotCallBack) SnipManager::g_callback = nullptr;
  callback_ = nullptr;
  pCaller_ = nullptr;
  manager_->TerminationCapture();
}

void ScreenShot::MacShotCallBack(bool ok) {
  // Copied first: the callee may replace the stored function.
  Callback cb = callback_;
  if (cb) cb(pCaller_, ok);
}

bool ScreenShot::canRecordScreen() { return QtHost::available() || QtHost::displayReachable(); }

void ScreenShot::openSetting() {
  // Screen capture on X needs no permission: there is no settings pane to open.
  snipLog("openSetting: no screen-recording permission to manage on this system");
}

void ScreenShot::tryGetRecodPermissions() {
  snipLog("tryGetRecordPermissions: no screen-recording permission to request on this system");
}

bool ScreenShot::SetMoudlePath(const char* path) {
  return SnipComman::sharedInstance().setBundlePath(QString::fromUtf8(path ? path : ""));
}
