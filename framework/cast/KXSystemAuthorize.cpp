/*
 * Answers casting's recording checks from what this machine can reach. The screen counts as
 * recordable when the window server is available, and the sound when PulseAudio is reachable. Both
 * settings-page openers only log and answer false.
 */
#include "cast/KXSystemAuthorize.h"

#include "log/ZWNLog.h"
#include "platform/pulse_reachability.h"
#include "platform/window_server.h"

namespace kx {

bool KXSystemAuthorize::canRecord() { return platform::windowServer().isAvailable(); }

bool KXSystemAuthorize::canRecordScreen() {
  // The prompt does nothing here, so the answer is just canRecord()'s.
  showScreenRecordingPrompt();
  const bool answer = canRecord();
  ZWNLOG_INFO("canRecordScreen:%d", answer ? 1 : 0);
  return answer;
}

// X11 asks no one before a screen is read.
void KXSystemAuthorize::showScreenRecordingPrompt() {}

bool KXSystemAuthorize::openSystemSettingRecordScreenAuthorize() {
  ZWNLOG_INFO("isOpen : %zd", 0);
  return false;
}

bool KXSystemAuthorize::canRecordAudio() {
  if (!platform::pulseAudioReachable()) {
    ZWNLOG_INFO("麦克风权限被限制");
    return false;
  }
  ZWNLOG_INFO("canRecordAudio:YES");
  return true;
}

bool KXSystemAuthorize::openSystemSettingRecordAudioAuthorize() {
  ZWNLOG_INFO("isOpen : %zd", 0);
  return false;
}

}  // namespace kx
