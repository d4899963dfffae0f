#pragma once
// KXSystemAuthorize: whether casting may record the screen and the sound.
// Linux has no permission dialogs for either: the screen may be recorded
// when the X display can be reached, the sound when PulseAudio can. There
// are no settings pages to open, so those links answer NO.
// Class operations only, no state; callable from any thread.

namespace kx {

class KXSystemAuthorize {
 public:
  static bool canRecordScreen();
  static bool canRecord();
  static void showScreenRecordingPrompt();
  static bool openSystemSettingRecordScreenAuthorize();
  static bool canRecordAudio();
  static bool openSystemSettingRecordAudioAuthorize();
};

}  // namespace kx

using kx::KXSystemAuthorize;
