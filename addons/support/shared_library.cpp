/*
 * Wraps one dlopen handle. Load closes any held handle before opening a new one, and Free closes
 * the handle and clears it.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

#include <cstdio>

SharedLibrary::~SharedLibrary() { Free(); }

bool SharedLibrary::Load(const std::string& path) {
  Free();
  handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* message = dlerror();
    // No newline follows the message. stdout is flushed so the message is out before returning.
    std::printf("error msg:%s", message != nullptr ? message : "");
    std::fflush(stdout);
    return false;
  }
  return true;
}

void SharedLibrary::Free() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// Always empty, whatever path is given.
std::string SharedLibrary::GetCurrentDllPath(const std::string&) { return {}; }
