/*
 * Runs the reachability watcher. The constructor hooks HandleChange into the monitor, and
 * StartCheckTask and StopCheckTask start and stop the monitor under runLock_. Each change reads
 * the monitor's flags, stores a state of 1 or 0 and forwards it to the delegate under
 * delegateLock_. Start always answers true; only IsStopped shows whether it took.
 */
#include "linkwatch/check_network.h"

#include <cstdio>

void LinkwatchLog(const char* text) { std::fprintf(stderr, "linkwatch: %s\n", text); }

CheckNetwork::CheckNetwork(std::unique_ptr<ReachabilityMonitor> monitor) : monitor_(std::move(monitor)) {
  if (monitor_) monitor_->SetHandler([this] { HandleChange(); });
}

CheckNetwork::~CheckNetwork() {
  StopCheckTask();
  monitor_.reset();
}

bool CheckNetwork::StartCheckTask() {
  std::lock_guard<std::mutex> guard(runLock_);
  // A running watcher does not start the monitor again.
  if (!stopped_) return true;
  if (!monitor_) {
    LinkwatchLog("Why reachability is nil!!");
    return true;
  }
  if (!monitor_->Start()) {
    LinkwatchLog("the reachability monitor refused to start; still stopped");
    return true;
  }
  stopped_ = false;
  return true;
}

void CheckNetwork::StopCheckTask() {
  std::lock_guard<std::mutex> guard(runLock_);
  if (stopped_) return;
  // monitor_ is non-null here, because stopped_ only turns false after a successful monitor start.
  monitor_->Stop();
  stopped_ = true;
}

bool CheckNetwork::IsStopped() {
  std::lock_guard<std::mutex> guard(runLock_);
  return stopped_;
}

void CheckNetwork::SetDelegate(CheckNetworkDelegate* delegate) {
  std::lock_guard<std::mutex> guard(delegateLock_);
  delegate_ = delegate;
}

bool CheckNetwork::WithdrawDelegate(CheckNetworkDelegate* delegate) {
  std::lock_guard<std::mutex> guard(delegateLock_);
  if (delegate_ != delegate || delegate == nullptr) return false;
  delegate_ = nullptr;
  return true;
}

bool CheckNetwork::OnNetworkChange(int state) {
  std::lock_guard<std::mutex> guard(delegateLock_);
  if (delegate_ == nullptr) return false;
  delegate_->OnNetworkChange(state);
  return true;
}

void CheckNetwork::HandleChange() {
  uint32_t flags = 0;
  // Flags that cannot be read count as unreachable.
  if (!monitor_->ReadFlags(&flags)) flags = 0;
  // Reachable, unless the link is both transient and needs a connection to be made first.
  const bool reachable = (flags & kReachabilityReachable) &&
                         !((flags & kReachabilityTransientConnection) && (flags & kReachabilityConnectionRequired));
  LinkwatchLog(reachable ? "reachable!!" : "unreachable!!");
  state_.store(reachable ? 1 : 0, std::memory_order_relaxed);
  OnNetworkChange(reachable ? 1 : 0);
}
