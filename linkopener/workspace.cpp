#include "workspace.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace kx {

namespace {

// A spawned application inherits the launcher's standard streams. A host that
// reads the launcher's output until the end would then wait for the
// application to quit, so the streams are pointed at /dev/null while
// launching, as an application started by the desktop has them.
class DetachedStdio {
 public:
  DetachedStdio() {
    std::fflush(nullptr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null < 3) {  // one of the streams was closed
      const int moved = fcntl(null, F_DUPFD_CLOEXEC, 3);
      close(null);
      null = moved;
    }
    if (null < 0) return;
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // -1: the stream was closed
      dup2(null, fd);
    }
    close(null);
    detached_ = true;
  }
  ~DetachedStdio() {
    if (!detached_) return;
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) {
        close(fd);
        continue;
      }
      dup2(saved_[fd], fd);
      close(saved_[fd]);
    }
  }
  DetachedStdio(const DetachedStdio&) = delete;
  DetachedStdio& operator=(const DetachedStdio&) = delete;

 private:
  int saved_[3] = {-1, -1, -1};
  bool detached_ = false;
};

struct Launch {
  GMainLoop* loop = nullptr;
  bool ok = false;
  std::string error;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  GError* gerror = nullptr;
  launch->ok = g_app_info_launch_default_for_uri_finish(result, &gerror);
  if (!launch->ok) {
    launch->error = gerror ? gerror->message : "unknown error";
  }
  g_clear_error(&gerror);
  g_main_loop_quit(launch->loop);
}

// The asynchronous launch is used so that a D-Bus-activated handler has
// actually received its request before the process ends; the synchronous one
// only queues that message.
bool openOne(const URL& url, std::string* error) {
  DetachedStdio detached;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Launch launch;
  launch.loop = g_main_loop_new(context, FALSE);
  g_app_info_launch_default_for_uri_async(url.absoluteString().c_str(), nullptr, nullptr, launched,
                                          &launch);
  g_main_loop_run(launch.loop);
  g_main_loop_unref(launch.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!launch.ok && error) *error = launch.error;
  return launch.ok;
}

}  // namespace

bool openURLs(const std::vector<URL>& urls, uint32_t /*launchOptions*/, std::string* error) {
  for (const URL& url : urls) {
    if (!openOne(url, error)) return false;
  }
  return true;
}

}  // namespace kx
