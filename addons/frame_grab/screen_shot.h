#pragma once
// One capture session as the binding holds it: it owns the session manager
// and turns the session's ending into a call of the binding's result function.
#include <functional>

class SnipManager;

class ScreenShot {
 public:
  using Callback = std::function<void(void* caller, bool ok)>;

  ScreenShot();
  ~ScreenShot();  // never from inside one of the session's own handlers
  ScreenShot(const ScreenShot&) = delete;
  ScreenShot& operator=(const ScreenShot&) = delete;

  void StartSceenShot(void* caller, Callback callback);
  void TerminationScreenShot();
  // Ends the session without reporting anything.
  void EndSilently();

  static void MacShotCallBack(bool ok);
  static bool canRecordScreen();
  static void openSetting();
  static void tryGetRecodPermissions();
  static bool SetMoudlePath(const char* path);

  static Callback callback_;
  static void* pCaller_;

 private:
  SnipManager* manager_;
};
