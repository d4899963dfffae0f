// linkopener URL: prints URL percent-escaped and opens it with the user's
// default application for it. The host relies on the exit status being 0
// whenever a URL was given, opened or not; a failure is told on standard error.

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "url.h"
#include "url_escape.h"
#include "workspace.h"

namespace {

constexpr int kUsageExitStatus = 2;

void reportFailure(const char* reason) {
  std::fprintf(stderr, "linkopener: Failed to open URL: %s\n", reason);
}

}  // namespace

int main(int argc, char** argv) {
  // Options are never parsed: the argument is the URL whatever it begins with.
  if (argc < 2 || argv[1] == nullptr) {
    std::fputs("usage: linkopener URL\n", stderr);
    return kUsageExitStatus;
  }
  try {
    const std::string escaped =
        kx::Escape(argv[1], kx::kExternalHandlerCharmap, /*use_plus=*/false, /*keep_escaped=*/true);

    // A reader that has gone away must not keep the URL from opening. The
    // disposition is put back before launching, since the application would
    // inherit an ignored signal.
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    std::fwrite(escaped.data(), 1, escaped.size(), stdout);
    std::fputs(" \n", stdout);
    std::fflush(stdout);
    if (previous != SIG_ERR) std::signal(SIGPIPE, previous);

    const std::optional<kx::URL> url = kx::URL::URLWithString(escaped);
    if (!url) {
      reportFailure("not an absolute URL");
      return 0;
    }
    std::string error;
    if (!kx::openURLs({*url}, kx::kLaunchDefault, &error)) reportFailure(error.c_str());
  } catch (const std::exception& e) {
    reportFailure(e.what());
  }
  return 0;
}
