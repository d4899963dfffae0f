#pragma once
// NotificationCenter: broadcast events by name. Observers run synchronously on
// the posting thread, like the platform's default center; an observer may
// remove itself (or others) while a post is running.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/value.h"

namespace kx {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by address only
  Dictionary userInfo;
  // A value the notification carries as its object (a number, a text), for
  // notifications whose object is data rather than the sender.
  Value objectValue;
};

class NotificationCenter {
 public:
  using Token = uint64_t;
  using Observer = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // object == nullptr observes every sender.
  Token addObserver(std::string name, const void* object, Observer fn);
  void removeObserver(Token token);
  void post(const std::string& name, const void* object = nullptr, Dictionary userInfo = {});
  // Posts with a value as the object; observers of any sender get it.
  void postValue(const std::string& name, Value objectValue);

 private:
  void deliver(const Notification& n);
  struct Entry {
    Token token;
    std::string name;
    const void* object;
    std::shared_ptr<Observer> fn;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Token next_ = 1;
};

// Removes its observation when destroyed.
class ScopedObservation {
 public:
  ScopedObservation() = default;
  ScopedObservation(NotificationCenter& c, NotificationCenter::Token t) : center_(&c), token_(t) {}
  ScopedObservation(ScopedObservation&& o) noexcept : center_(o.center_), token_(o.token_) { o.center_ = nullptr; }
  ScopedObservation& operator=(ScopedObservation&& o) noexcept {
    reset();
    center_ = o.center_;
    token_ = o.token_;
    o.center_ = nullptr;
    return *this;
  }
  ~ScopedObservation() { reset(); }
  void reset() {
    if (center_) center_->removeObserver(token_);
    center_ = nullptr;
  }

 private:
  NotificationCenter* center_ = nullptr;
  NotificationCenter::Token token_ = 0;
};

}  // namespace kx
