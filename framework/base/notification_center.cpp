/*
 * Delivers named notifications to registered observer callbacks. addObserver and removeObserver
 * change the entry list under mutex_, while deliver copies the matching callbacks under the lock
 * and then calls them with it released. An observer may therefore add or remove observers,
 * including itself, during a post.
 */
#include "base/notification_center.h"

#include <algorithm>

namespace kx {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Allocated once and never deleted, so the center is never destroyed.
  static NotificationCenter* c = new NotificationCenter();
  return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Observer fn) {
  std::lock_guard lock(mutex_);
  Token t = next_++;
  entries_.push_back({t, std::move(name), object, std::make_shared<Observer>(std::move(fn))});
  return t;
}

void NotificationCenter::removeObserver(Token token) {
  // Declared before the lock so the removed callback is destroyed only after the mutex is
  // released.
  std::shared_ptr<Observer> keep;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
  if (it != entries_.end()) {
    keep = std::move(it->fn);
    entries_.erase(it);
  }
}

void NotificationCenter::post(const std::string& name, const void* object, Dictionary userInfo) {
  deliver(Notification{name, object, std::move(userInfo), Value()});
}

void NotificationCenter::postValue(const std::string& name, Value objectValue) {
  deliver(Notification{name, nullptr, Dictionary(), std::move(objectValue)});
}

void NotificationCenter::deliver(const Notification& n) {
  const std::string& name = n.name;
  const void* object = n.object;
  std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.name == name && (!e.object || e.object == object)) targets.emplace_back(e.token, e.fn);
  }
  for (auto& target : targets) {
    Token token = target.first;
    {
      // Skip observers removed by an earlier observer of this same post.
      std::lock_guard lock(mutex_);
      if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; })) continue;
    }
    (*target.second)(n);
  }
}

}  // namespace kx
