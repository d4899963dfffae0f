#pragma once
// A private DNS-SD world for tests: a D-Bus system bus of our own (config and
// socket in a temporary folder) and avahi-daemon inside a network namespace
// that has only the loopback interface up, with a tmpfs over the run
// directory (its pid file lives there). This process and the tools it starts
// reach the daemon through the private bus (DBUS_SYSTEM_BUS_ADDRESS, set in
// this process's environment while the fixture lives). Nothing is ever
// announced on a real network. Both daemons are stopped by their pid.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testing/process_fixture.h"
#include "testing/test_env.h"

namespace kx::testing {

class AvahiFixture {
 public:
  // allowInterfaces: the daemon's allow-interfaces line ("lo" normally).
  // With a second interface the daemon's namespace also gets a veth pair
  // whose first end (named so, link-local address) is up beside lo.
  explicit AvahiFixture(std::string allowInterfaces = "lo", std::string secondInterface = "");
  ~AvahiFixture();
  AvahiFixture(const AvahiFixture&) = delete;
  AvahiFixture& operator=(const AvahiFixture&) = delete;

  // Empty when both daemons run; otherwise why the test cannot run here.
  const std::string& skipReason() const { return skipReason_; }
  bool ok() const { return skipReason_.empty(); }

  void stopDaemon();
  bool startDaemon();

  // The environment for the Avahi tools.
  std::map<std::string, std::string> env() const;
  // avahi-publish with these arguments, kept running until stopped.
  pid_t publish(const std::vector<std::string>& args);
  // Stops these publishers at once (SIGTERM to each, then reaps them).
  void stopPublishers(std::vector<pid_t> pids);
  // avahi-browse -r -t -p -k for one type (resolved entries, parsable).
  std::string browse(const std::string& type);
  // The IPv4 address of a host name, as the daemon resolves it; empty if none.
  std::string resolveHost(const std::string& host);
  // Runs a command inside the daemon's network namespace.
  CommandResult inDaemonNamespace(const std::vector<std::string>& argv);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string allowInterfaces_;
  std::string secondInterface_;
  std::string skipReason_;
  std::string busAddress_;
  std::string oldBusAddress_;
  bool hadBusAddress_ = false;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  int daemonRuns_ = 0;
  std::vector<pid_t> publishers_;
};

}  // namespace kx::testing
