/*
 * Turns the window server's descriptions into the castable list. The list starts with a fixed
 * main-screen entry whose order is 0, then has one entry per shareable window.
 * WindowListApplierFunction maps one description and numbers it by the list's current length.
 * boundsOf turns bounds that cannot be read into a zero rectangle.
 */
#include "cast/KXCastableWindows.h"

#include "base/format.h"
#include "log/ZWNLog.h"

namespace kx {

namespace {

// The bounds dictionary as a rectangle; all zero unless all four numbers are there.
platform::WindowRect boundsOf(const Value& v) {
  const Dictionary* d = v.asDictionary();
  if (!d) return {};
  const Value* x = d->find("X");
  const Value* y = d->find("Y");
  const Value* w = d->find("Width");
  const Value* h = d->find("Height");
  // Any missing or non-numeric field gives all zeros. With Y set to "x", the entry reads origin
  // "0,0" and size "0*0".
  if (!x || !y || !w || !h || !x->isNumber() || !y->isNumber() || !w->isNumber() || !h->isNumber()) return {};
  return {x->doubleValue(), y->doubleValue(), w->doubleValue(), h->doubleValue()};
}

}  // namespace

void WindowListApplierFunction(const Dictionary& description, Array& list) {
  // A sharing state of 0 means the window may not be shared, so nothing is appended.
  if (description.at("kCGWindowSharingState").integerValue() == 0) return;
  Dictionary entry;
  const Value* owner = description.find("kCGWindowOwnerName");
  if (owner && !owner->isNull()) {
    entry.set("windowAppName", Value(format("%@", *owner)));
  } else {
    const Value* pid = description.find("kCGWindowOwnerPID");
    // Without an owner name, the PID stands in as "((unknown)) (4321)". With no PID either, the
    // null argument prints as "((unknown)) ((null))".
    entry.set("windowAppName", Value(pid ? format("((unknown)) (%@)", *pid) : format("((unknown)) (%@)", nullptr)));
  }
  const platform::WindowRect r = boundsOf(description.at("kCGWindowBounds"));
  // %.0f rounds, so 10.4,20.6 prints "10,21", and a height of 600.5 prints "600".
  entry.set("windowOriginPoint", Value(format("%.0f,%.0f", r.x, r.y)));
  entry.set("windowSize", Value(format("%.0f*%.0f", r.width, r.height)));
  entry.set("windowID", description.at("kCGWindowNumber"));
  entry.set("windowLevel", description.at("kCGWindowLayer"));
  // Taken before the push, so the first window after the main screen gets 1.
  entry.set("windowOrder", Value(uint64_t(list.size())));
  entry.set("originalData", Value(description));
  list.push_back(Value(std::move(entry)));
}

Array searchCanMirAllAppWindowInfo(platform::WindowServer& server) {
  Array list;
  // Without a main screen frame, the main entry's size is "0*0".
  const platform::WindowRect main = server.mainScreenFrame().value_or(platform::WindowRect{});
  list.push_back(Value(Dictionary{
      {"windowAppName", Value("主屏")},
      {"windowOriginPoint", Value("0,0")},
      {"windowSize", Value(format("%.0f*%.0f", main.width, main.height))},
      {"windowID", Value(0)},
      {"windowLevel", Value(0)},
      {"windowOrder", Value(0u)},
  }));
  // onscreenOnly is false, so off-screen windows are listed as well.
  for (const platform::WindowDescription& d : server.windowList(/*onscreenOnly=*/false))
    WindowListApplierFunction(d.dictionary(), list);
  ZWNLOG_INFO("appWindowList:%@", Value(list));
  return list;
}

}  // namespace kx
