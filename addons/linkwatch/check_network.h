#pragma once
// CheckNetwork: the process-wide watcher of the general internet reachability
// and its one delegate.
//
// The change handler runs on the monitor's thread; the delegate is set and
// withdrawn on the host's loop thread. Both go through one lock that is also
// held while the handler calls the delegate, so once WithdrawDelegate has
// returned the delegate is never called again and no call into it is still
// running: its owner may then be destroyed. The delegate's call only posts a
// task, so the lock is held for one append.
//
// A start that the monitor refuses is logged and leaves the watcher stopped,
// so a later start tries again.
#include <atomic>
#include <memory>
#include <mutex>

#include "linkwatch/reachability_monitor.h"

class CheckNetworkDelegate {
 public:
  virtual bool OnNetworkChange(int state) = 0;

 protected:
  ~CheckNetworkDelegate() = default;
};

class CheckNetworkInterface {
 public:
  virtual bool StartCheckTask() = 0;
  virtual void StopCheckTask() = 0;
  virtual void SetDelegate(CheckNetworkDelegate* delegate) = 0;
  virtual int GetNetWorkState() = 0;
  virtual bool OnNetworkChange(int state) = 0;
  virtual ~CheckNetworkInterface() = default;
};

class CheckNetwork : public CheckNetworkInterface {
 public:
  static CheckNetwork* Instance();

  // A watcher around the given monitor (null: no monitor could be made).
  explicit CheckNetwork(std::unique_ptr<ReachabilityMonitor> monitor);
  ~CheckNetwork() override;

  bool StartCheckTask() override;
  void StopCheckTask() override;
  void SetDelegate(CheckNetworkDelegate* delegate) override;
  int GetNetWorkState() override { return state_.load(std::memory_order_relaxed); }
  bool OnNetworkChange(int state) override;

  // Clears the delegate when it is `delegate`; answers whether it was.
  bool WithdrawDelegate(CheckNetworkDelegate* delegate);
  bool IsStopped();

  int DoCheckNetwork() { return GetNetWorkState(); }
  int RunCheckTask() { return 0; }

  // The monitor's change handler, on the monitor's thread.
  void HandleChange();

 private:
  std::atomic<int> state_{-1};
  std::mutex runLock_;  // guards stopped_ and the monitor's start and stop
  bool stopped_ = true;
  std::mutex delegateLock_;
  CheckNetworkDelegate* delegate_ = nullptr;
  std::unique_ptr<ReachabilityMonitor> monitor_;
};

// The add-on's log lines go to standard error, prefixed "linkwatch: ".
void LinkwatchLog(const char* text);
