#pragma once
// The capture tool's shared vocabulary: states, draw types, handles, tags and
// the notification names through which windows, controllers and the session
// talk to one another. The integer values are fixed; other code relies on them.
#include <cstdint>

enum SnipCaptureState : int64_t {
  SnipCaptureStateNone = 0,  // before the session starts on a screen
  SnipCaptureStateHover = 1,
  SnipCaptureStatePressed = 2,
  SnipCaptureStateDragging = 3,
  SnipCaptureStateSelected = 4,
  SnipCaptureStateAnnotating = 5,
};

enum SnipDrawType : int32_t {
  SnipDrawTypeRect = 0,
  SnipDrawTypeEllipse = 1,
  SnipDrawTypeArrow = 2,
  SnipDrawTypeLine = 3,
  SnipDrawTypeText = 4,
  SnipDrawTypeMosaic = 5,
  SnipDrawTypeSave = 6,
  SnipDrawTypePen = 7,
  SnipDrawTypeNone = 8,
};

enum SnipDragDirection : int32_t {
  SnipDragNone = -1,
  SnipDragTopLeft = 0,
  SnipDragTop = 1,
  SnipDragTopRight = 2,
  SnipDragLeft = 3,
  SnipDragRight = 4,
  SnipDragBottomLeft = 5,
  SnipDragBottom = 6,
  SnipDragBottomRight = 7,
  SnipDragMove = 8,
};

enum SnipToolTag : long {
  SnipToolTagExit = 0,
  SnipToolTagOK = 1,
  SnipToolTagSave = 2,
  SnipToolTagRect = 3,
  SnipToolTagEllipse = 4,
  SnipToolTagArrow = 5,
  SnipToolTagLine = 6,
  SnipToolTagText = 7,
  SnipToolTagPen = 8,
  SnipToolTagMosaic = 9,
  SnipToolTagUndo = 11,
};

enum SnipPickerTag : long {
  SnipPickerTagSmall = 0,
  SnipPickerTagNormal = 1,
  SnipPickerTagBig = 2,
  SnipPickerTagRed = 3,
  SnipPickerTagBlue = 4,
  SnipPickerTagGreen = 5,
  SnipPickerTagYellow = 6,
  SnipPickerTagWhite = 7,
  SnipPickerTagGray = 8,
};

inline constexpr const char* kNotifyExitCapture = "kNotifyExitCapture";
inline constexpr const char* kNotifyEnterKeyDown = "kNotifyEnterKeyDown";
inline constexpr const char* kNotifyUndoKeyDown = "kNotifyUndoKeyDown";
inline constexpr const char* kNotifyMouseLocationChange = "kNotifyMouseLocationChange";
inline constexpr const char* kNotifyCaptureEnd = "kNotifyCaptureEnd";
