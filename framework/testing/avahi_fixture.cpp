/*
 * Runs a private D-Bus system bus and an avahi-daemon inside their own network and mount
 * namespaces, so tests can publish, browse and resolve mDNS records apart from the host. The
 * constructor checks the needed tools and namespace rights, writes both configs, starts the bus,
 * points DBUS_SYSTEM_BUS_ADDRESS at it and starts the daemon; any failure stops it early with
 * skipReason_ set. Publishers started through publish() are tracked and stopped by the destructor,
 * which also stops the daemon and bus and restores the environment variable.
 */
#include "testing/avahi_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kx::testing {

namespace {

// Gives an empty string when the file cannot be read, so a missing log only shortens a skip
// reason.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

AvahiFixture::AvahiFixture(std::string allowInterfaces, std::string secondInterface)
    : allowInterfaces_(std::move(allowInterfaces)), secondInterface_(std::move(secondInterface)) {
  // The first missing tool ends setup with a reason naming it.
  for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse", "unshare", "ip"}) {
    if (!haveProgram(tool)) {
      skipReason_ = std::string(tool) + " is not installed";
      return;
    }
  }
  // Fails where namespaces need privileges the process lacks, e.g. inside a restricted container.
  auto probe = runCommand({"unshare", "-n", "-m", "true"});
  if (probe.status != 0) {
    skipReason_ = "network namespaces are refused here: " + probe.output;
    return;
  }
  // The D-Bus library reads the bus address once per process: every fixture
  // of one process uses the same socket path.
  const auto socketDir = std::filesystem::temp_directory_path() / ("kx-avahi-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(socketDir);
  const auto socket = socketDir / "system_bus_socket";
  // Removes a socket left by an earlier fixture of this process, so the wait below sees only the
  // new bus's socket.
  std::filesystem::remove(socket);
  busAddress_ = "unix:path=" + socket.string();
  {
    std::ofstream conf(dir_.path() / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
         << socket.string()
         << "</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n"
            "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n</busconfig>\n";
  }
  {
    std::ofstream conf(dir_.path() / "avahi.conf");
    conf << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << allowInterfaces_
         << "\nenable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
            "[wide-area]\nenable-wide-area=no\n"
            "[publish]\npublish-workstation=no\npublish-hinfo=no\npublish-aaaa-on-ipv4=no\n"
            "[reflector]\nenable-reflector=no\n[rlimits]\n";
  }
  bus_ = spawnProcess({"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork"}, {},
                      dir_.path() / "dbus.log");
  if (!waitForPath(socket, bus_, std::chrono::seconds(10))) {
    skipReason_ = "private D-Bus did not start: " + readFile(dir_.path() / "dbus.log");
    return;
  }
  // Remembers any previous address so the destructor can put it back.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    hadBusAddress_ = true;
    oldBusAddress_ = old;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  // daemonRuns_ was just raised by startDaemon, so this names the log of the attempt that failed.
  if (!startDaemon()) {
    skipReason_ = "avahi-daemon did not start: " + readFile(dir_.path() / ("avahi." + std::to_string(daemonRuns_) + ".log"));
  }
}

AvahiFixture::~AvahiFixture() {
  stopPublishers(publishers_);
  stopDaemon();
  if (bus_ > 0) stopProcess(bus_);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("kx-avahi-bus-" + std::to_string(getpid())),
                              ignored);
  if (!busAddress_.empty()) {
    if (hadBusAddress_) setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBusAddress_.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

std::map<std::string, std::string> AvahiFixture::env() const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}, {"AVAHI_COMPAT_NOWARN", "1"}};
}

bool AvahiFixture::startDaemon() {
  // A running daemon is kept; each real start gets its own log, e.g. the second start writes
  // avahi.2.log.
  if (daemon_ > 0) return true;
  ++daemonRuns_;
  const auto log = dir_.path() / ("avahi." + std::to_string(daemonRuns_) + ".log");
  // unshare and sh exec in place: the pid is the daemon's.
  std::string script = "ip link set lo up && mount -t tmpfs tmpfs /run && ";
  // In the sh script $0 is the avahi.conf path and $1 is secondInterface_, so the veth pair is
  // named after it with a "p" suffix on the peer.
  if (!secondInterface_.empty()) {
    // Both ends stay inside the daemon's own namespace.
    script +=
        "ip link add \"$1\" type veth peer name \"$1p\" && ip link set \"$1p\" up && "
        "ip addr add 169.254.77.1/24 dev \"$1\" && ip link set \"$1\" up && ";
  }
  script += "exec avahi-daemon -f \"$0\" --no-drop-root --no-chroot --no-rlimits";
  daemon_ = spawnProcess(
      {"unshare", "-n", "-m", "sh", "-c", script, (dir_.path() / "avahi.conf").string(), secondInterface_}, env(),
      log);
  // Polls every 20 ms for up to 15 s; a dead process returns false at once, while a timeout
  // returns false with daemon_ still set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!processAlive(daemon_)) {
      daemon_ = -1;
      return false;
    }
    if (readFile(log).find("Server startup complete") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void AvahiFixture::stopDaemon() {
  if (daemon_ > 0) stopProcess(daemon_);
  daemon_ = -1;
}

pid_t AvahiFixture::publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"avahi-publish"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawnProcess(argv, env(), dir_.path() / "publish.log");
  if (pid > 0) publishers_.push_back(pid);
  return pid;
}

// Pids not in publishers_ are dropped, so no unrelated process is signalled; all get SIGTERM
// before any is stopped, then the stopped ones leave publishers_.
void AvahiFixture::stopPublishers(std::vector<pid_t> pids) {
  // Only our own, still unreaped children.
  std::erase_if(pids, [&](pid_t p) { return std::find(publishers_.begin(), publishers_.end(), p) == publishers_.end(); });
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) stopProcess(p);
  std::erase_if(publishers_, [&](pid_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); });
}

// Needs a running daemon: daemon_ is the pid whose network namespace nsenter joins.
CommandResult AvahiFixture::inDaemonNamespace(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(daemon_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  return runCommand(full);
}

std::string AvahiFixture::browse(const std::string& type) {
  return runCommand({"avahi-browse", "-r", "-t", "-p", "-k", type}, env()).output;
}

std::string AvahiFixture::resolveHost(const std::string& host) {
  auto r = runCommand({"avahi-resolve-host-name", "-4", host}, env());
  auto tab = r.output.find('\t');
  if (r.status != 0 || tab == std::string::npos) return {};
  auto end = r.output.find_first_of("\r\n", tab + 1);
  return r.output.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
}

}  // namespace kx::testing
