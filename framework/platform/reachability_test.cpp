// The rtnetlink reachability check, each case in a private network namespace
// of a child process so the machine's own routes play no part.
#include "platform/reachability.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Runs setup commands and the check in a child inside a new network
// namespace. Exit codes: 0 unreachable, 1 reachable, 2 unreadable, 3 setup failed, 4 no namespace.
int checkInFreshNamespace(const std::string& setup) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(4);
    if (!setup.empty() && std::system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(3);
    auto r = kx::defaultRouteThroughRunningInterface();
    _exit(!r ? 2 : *r ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Reachability, DefaultRouteThroughRunningInterfaceTable) {
  if (checkInFreshNamespace("") == 4) GTEST_SKIP() << "no permission for network namespaces";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 missing";
  struct Case {
    const char* what;
    const char* setup;
    int expected;
  };
  const Case cases[] = {
      {"no interface up, no route", "", 0},
      {"loopback up but no default route", "ip link set lo up", 0},
      {"default route through an up interface", "ip link set lo up && ip route add default dev lo", 1},
      {"IPv6 default route only",
       "ip link set lo up && ip -6 addr add fd00::1/64 dev lo && ip -6 route add default dev lo", 1},
      {"default route in another table only", "ip link set lo up && ip route add default dev lo table 100", 0},
      {"default route through an interface without carrier",
       "ip link add v0 type veth peer name v1 && ip link set v0 up && ip route add default dev v0", 0},
      {"carrier comes once the peer is up",
       "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
       "ip route add default dev v0",
       1},
      {"a host route is not a default route", "ip link set lo up && ip route add 192.0.2.0/24 dev lo", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(checkInFreshNamespace(c.setup), c.expected) << c.what;
  }
}

TEST(Reachability, ProbeCanBeReplacedForTests) {
  std::string asked;
  kx::Reachability::setProbeForTesting([&asked](const std::string& host) {
    asked = host;
    return false;
  });
  EXPECT_FALSE(kx::Reachability::isHostReachable("www.example.org"));
  EXPECT_EQ(asked, "www.example.org");
  kx::Reachability::setProbeForTesting(std::nullopt);
  // The real probe reads this machine's state; it must answer without hanging.
  (void)kx::Reachability::isHostReachable("www.example.org");
}

}  // namespace
