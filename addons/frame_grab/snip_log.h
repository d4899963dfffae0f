#pragma once
// The tool's diagnostic lines go to the system log, as the platform's own
// logging does; nothing is shown to the user. FRAMEGRAB_LOG=1 copies them to
// standard error (for tests and debugging).
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

template <typename... A>
inline void snipLog(const char* fmt, A&&... args) {
  char line[512];
  if constexpr (sizeof...(A) == 0) {
    std::snprintf(line, sizeof line, "%s", fmt);
  } else {
    std::snprintf(line, sizeof line, fmt, std::forward<A>(args)...);
  }
  syslog(LOG_DEBUG, "framegrab: %s", line);
  static const bool toStderr = [] {
    const char* v = std::getenv("FRAMEGRAB_LOG");
    return v && v[0] == '1';
  }();
  if (toStderr) std::fprintf(stderr, "framegrab: %s\n", line);
}
