/*
 * Keeps one process-wide list of observer entries, each holding a token, a name, an owner, a
 * shared handler and a shared alive flag. post copies the matching entries before calling any of
 * them. Removal clears the alive flag before it erases, so a handler removed during a delivery is
 * skipped, even though the copy still holds it.
 */
#include "frame_grab/snip_notification.h"

#include <algorithm>

SnipNotificationCenter& SnipNotificationCenter::defaultCenter() {
  static SnipNotificationCenter center;
  return center;
}

uint64_t SnipNotificationCenter::addObserver(const std::string& name, const void* owner, Handler handler) {
  // Tokens start at 1 and only grow, so addObserver never returns 0 and never hands out a token
  // twice.
  uint64_t t = next_++;
  entries_.push_back({t, name, owner, std::make_shared<Handler>(std::move(handler)), std::make_shared<bool>(true)});
  return t;
}

void SnipNotificationCenter::removeObserver(uint64_t token) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->token == token) {
      *it->alive = false;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void SnipNotificationCenter::removeObserver(const void* owner) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->owner == owner) {
      *it->alive = false;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void SnipNotificationCenter::post(const std::string& name, const SnipUserInfo& info) {
  std::vector<Entry> copy;
  for (const auto& e : entries_) {
    if (e.name == name) copy.push_back(e);
  }
  for (const auto& e : copy) {
    // The shared handler keeps each copied function alive, so a handler may remove itself while it
    // runs.
    if (*e.alive) (*e.handler)(info);
  }
}

size_t SnipNotificationCenter::observerCount(const std::string& name) const {
  return std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
}
