/*
 * Starts a private PulseAudio daemon for one test. It builds a temporary HOME, runtime folder and
 * state path, then writes a startup script that loads the native protocol on a socket in that
 * folder plus one sink per requested Sink. It spawns the daemon with that script and waits first
 * for the socket, then for the last sink. Every later pactl call goes to that socket through
 * server_. The destructor stops the daemon by pid, and dir_ (with the socket and log) is removed
 * only after the destructor's body has run.
 */
#include "testing/pulse_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace kx::testing {

std::unique_ptr<PulseFixture> PulseFixture::start(const std::vector<Sink>& sinks, std::string* whyNot) {
  if (!haveProgram("pulseaudio") || !haveProgram("pactl")) {
    if (whyNot) *whyNot = "pulseaudio or pactl is not installed";
    return nullptr;
  }
  std::unique_ptr<PulseFixture> f(new PulseFixture);
  f->dir_ = std::make_unique<TempDir>();
  const auto root = f->dir_->path();
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "runtime");
  chmod((root / "runtime").c_str(), 0700);
  const auto socket = root / "native";
  {
    std::ofstream pa(root / "min.pa");
    pa << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n";
    for (auto& s : sinks) {
      if (s.hardware)
        pa << "load-module module-alsa-sink device=null tsched=0 sink_name=" << s.name;
      else
        pa << "load-module module-null-sink sink_name=" << s.name;
      // The description is placed in single quotes inside a double-quoted property list, so it has
      // to contain neither quote character.
      pa << " sink_properties=\"device.description='" << s.description << "'\"\n";
      if (s.hardware) pa << "suspend-sink " << s.name << " 1\n";
    }
    // The first sink becomes the default. With no sinks, no default is set.
    if (!sinks.empty()) pa << "set-default-sink " << sinks.front().name << "\n";
  }
  // HOME, the XDG folders and the state path all point into the temporary folder, so the daemon's
  // files land there.
  std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                         {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                         {"XDG_CONFIG_HOME", (root / "home").string()},
                                         {"PULSE_STATE_PATH", (root / "state").string()}};
  f->pid_ = spawnProcess({"pulseaudio", "-n", "-F", (root / "min.pa").string(), "--exit-idle-time=-1",
                          "--daemonize=no", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                          // Real-time scheduling would get the daemon killed by its own
                          // RLIMIT_RTTIME should an ALSA sink ever spin.
                          "--realtime=no", "--high-priority=no"},
                         env, root / "pulse.log");
  // A failed spawn, a daemon that exits, or no socket within 10 seconds all fail. The first 400
  // characters of the daemon's log become the reason.
  if (f->pid_ < 0 || !waitForPath(socket, f->pid_, std::chrono::seconds(10))) {
    if (whyNot) {
      std::ifstream in(root / "pulse.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      *whyNot = "pulseaudio did not start: " + log.substr(0, 400);
    }
    return nullptr;
  }
  f->server_ = "unix:" + socket.string();
  // The socket appears before the sinks are loaded; wait for the last one.
  for (int i = 0; i < 500; ++i) {
    auto r = f->pactl({"list", "short", "sinks"});
    // Up to 500 tries, 10 ms apart, plus each pactl run's own time. Success needs pactl to exit
    // with 0 and, when sinks were requested, the last sink's name to appear anywhere in the list
    // as a substring.
    if (r.status == 0 && (sinks.empty() || r.output.find(sinks.back().name) != std::string::npos)) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (whyNot) *whyNot = "pulseaudio did not load its sinks";
  return nullptr;
}

// When start returns null after a spawn, destroying f runs this and stops the daemon that never
// came up. For a pid of -1, stopProcess returns at once.
PulseFixture::~PulseFixture() { stopProcess(pid_); }

CommandResult PulseFixture::pactl(const std::vector<std::string>& args) const {
  // Each call starts a new pactl process aimed at this daemon's socket.
  std::vector<std::string> argv{"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

std::string PulseFixture::defaultSinkName() const {
  auto r = pactl({"get-default-sink"});
  auto s = r.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace kx::testing
