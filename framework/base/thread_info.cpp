#include "base/thread_info.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kx {

namespace {
std::atomic<int> g_nextNumber{2};

struct ThreadInfo {
  int number = 0;
  std::string name;
  bool named = false;
};

ThreadInfo& info() {
  thread_local ThreadInfo t;
  if (t.number == 0) {
    bool isMain = syscall(SYS_gettid) == getpid();
    t.number = isMain ? 1 : g_nextNumber.fetch_add(1);
    if (isMain) {
      t.name = "main";
      t.named = true;
    }
  }
  return t;
}
}  // namespace

void setCurrentThreadName(const std::string& name) {
  ThreadInfo& t = info();
  t.name = name;
  t.named = true;
  // The system keeps 15 characters; a queue label's distinctive part is its
  // end ("com.quandel.queue.audio.output" → "ue.audio.output"), so that part
  // is what profilers and /proc show.
  pthread_setname_np(pthread_self(), (name.size() > 15 ? name.substr(name.size() - 15) : name).c_str());
}

std::string currentThreadName() { return info().named ? info().name : std::string(); }

std::string currentThreadDescription() {
  ThreadInfo& t = info();
  char buf[96];
  std::snprintf(buf, sizeof buf, "<NSThread: %p>{number = %d, name = ", static_cast<void*>(&t), t.number);
  return std::string(buf) + (t.named ? t.name : "(null)") + "}";
}

}  // namespace kx
