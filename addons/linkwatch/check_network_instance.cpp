// The process-wide watcher around the system's reachability monitor (apart
// from check_network.cpp, so tests can build watchers around scripted ones).
#include "linkwatch/check_network.h"

CheckNetwork* CheckNetwork::Instance() {
  static CheckNetwork instance(CreateReachabilityMonitor());
  return &instance;
}
