#pragma once
// Pumps Qt from the host's libuv loop, and only when Qt has something to do.
// Each time the host's loop is about to sleep, the pump asks Qt's event
// dispatcher (its GLib context) what it would sleep on: the descriptors it
// polls, among them the dispatcher's wake-up descriptor, which Qt's X reader
// thread signals for every batch of X events and every posted event signals;
// and the time to Qt's next due timer. The pump watches exactly those
// descriptors and arms one timer for exactly that time, so an idle session,
// or a host that keeps the clipboard after a session, sleeps. (Under another
// dispatcher, as with QT_NO_GLIB, it falls back to polling the X connection
// and a 5 ms tick.) The pump runs only while Qt has something live: shown
// windows or dialogs keep the host's loop alive, clipboard ownership keeps
// the pump running without holding the host (an idle host still exits; at
// teardown the clipboard goes to a clipboard manager).
#include <node.h>

#include <cstdint>

namespace frame_grab {
// Makes the QApplication if needed and attaches the pump to the current
// environment's loop (once). False without a display.
bool attachQtToNode(v8::Isolate* isolate);
// How many times the pump has run Qt's events (for the idle bench).
uint64_t pumpTurns();
}  // namespace frame_grab
