#pragma once
// A PulseAudio daemon of our own: private HOME, runtime folder and socket,
// started with a small script that loads the native protocol on that socket
// and the null sinks asked for; stopped by its pid.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process_fixture.h"

namespace kx::testing {

class PulseFixture {
 public:
  struct Sink {
    std::string name;
    std::string description;
    // A sink with the hardware flag, as a sound card's: an ALSA sink on ALSA's
    // null device. It is kept suspended (the null device never blocks, so a
    // running one would spin a core); nothing in the tests plays to it.
    bool hardware = false;
  };
  // The first sink becomes the default output. Null (with the reason) when
  // PulseAudio cannot run here.
  static std::unique_ptr<PulseFixture> start(const std::vector<Sink>& sinks, std::string* whyNot = nullptr);
  ~PulseFixture();

  const std::string& server() const { return server_; }  // "unix:<socket>"
  pid_t pid() const { return pid_; }
  CommandResult pactl(const std::vector<std::string>& args) const;
  std::string defaultSinkName() const;

 private:
  PulseFixture() = default;
  std::unique_ptr<TempDir> dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace kx::testing
