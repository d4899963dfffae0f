#pragma once
// The add-on's own notification centre: synchronous delivery on the posting
// thread (the main thread), no sending object, an optional user info.
//
// Observers may add or remove observers, or be removed themselves, from inside
// a delivery: a delivery walks a copy of the list and skips entries removed
// meanwhile, so a destroyed controller is never called.
#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

struct SnipUserInfo {
  bool hasSuccess = false;
  bool success = false;
  bool hasImage = false;
  QImage image;          // "image"
  QObject* context = nullptr;  // "context"
  bool empty() const { return !hasSuccess && !hasImage && !context; }
};

class SnipNotificationCenter {
 public:
  using Handler = std::function<void(const SnipUserInfo&)>;
  static SnipNotificationCenter& defaultCenter();

  // Returns a token for removeObserver.
  uint64_t addObserver(const std::string& name, const void* owner, Handler handler);
  void removeObserver(uint64_t token);
  void removeObserver(const void* owner);  // every entry of that owner
  void post(const std::string& name, const SnipUserInfo& info = {});
  size_t observerCount(const std::string& name) const;

 private:
  struct Entry {
    uint64_t token;
    std::string name;
    const void* owner;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<bool> alive;
  };
  std::vector<Entry> entries_;
  uint64_t next_ = 1;
};
