#pragma once
// Observable<T>: an observed property. Observers get (old, new) on the thread
// that sets the value, after the value has changed, outside the lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kx {

template <class T>
class Observable {
 public:
  using Token = uint64_t;
  using Observer = std::function<void(const T& oldValue, const T& newValue)>;

  explicit Observable(T initial = T()) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator T() const { return get(); }

  // Notifies on every set, also when the value is unchanged, as key-value
  // observation of a plain property does.
  void set(T v) {
    T old;
    std::vector<std::shared_ptr<Observer>> fns;
    {
      std::lock_guard lock(mutex_);
      old = value_;
      value_ = v;
      for (auto& [t, f] : observers_) fns.push_back(f);
    }
    for (auto& f : fns) (*f)(old, v);
  }
  // Stores the value without telling the observers.
  void setWithoutNotifying(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  Observable& operator=(T v) {
    set(std::move(v));
    return *this;
  }

  Token observe(Observer fn) {
    std::lock_guard lock(mutex_);
    Token t = next_++;
    observers_[t] = std::make_shared<Observer>(std::move(fn));
    return t;
  }
  void removeObserver(Token t) {
    std::shared_ptr<Observer> keep;
    std::lock_guard lock(mutex_);
    auto it = observers_.find(t);
    if (it != observers_.end()) {
      keep = std::move(it->second);
      observers_.erase(it);
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::map<Token, std::shared_ptr<Observer>> observers_;
  Token next_ = 1;
};

// Calls fn with the delegate when it is still alive; the platform's weak
// delegate plus "respondsToSelector" becomes: empty default bodies in the
// delegate class, and this helper for the liveness check.
template <class D, class F>
void withDelegate(const std::weak_ptr<D>& weak, F&& fn) {
  if (auto d = weak.lock()) fn(*d);
}

}  // namespace kx
