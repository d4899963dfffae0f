#pragma once
// Pumps Qt from the host's libuv loop: a poll on the X connection's descriptor
// wakes it at once when the server sends something, and a short timer runs
// Qt's timers, posted events and deferred deletions. Both run only while Qt has
// something live: shown windows or dialogs keep the host's loop alive,
// clipboard ownership keeps the pump running without holding the host (an idle
// host still exits; at teardown the clipboard goes to a clipboard manager).
#include <node.h>

namespace frame_grab {
// Makes the QApplication if needed and attaches the pump to the current
// environment's loop (once). False without a display.
bool attachQtToNode(v8::Isolate* isolate);
}  // namespace frame_grab
