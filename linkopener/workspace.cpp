#include "workspace.h"

#include <gio/gio.h>

namespace kx {

namespace {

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
