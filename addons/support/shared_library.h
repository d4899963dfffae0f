#pragma once
// One dynamically loaded library, closed when the object goes away.
#include <string>

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens path with lazy binding and local symbols. A library already held is
  // closed first, so a second Load never leaks the first handle. On failure
  // prints "error msg:" and the loader's message to standard output.
  bool Load(const std::string& path);
  void Free();
  bool IsLoaded() const { return handle_ != nullptr; }

  // Kept for the callers' interface; there is no such path to give here.
  std::string GetCurrentDllPath(const std::string& path);

 private:
  void* handle_ = nullptr;
};
