#include "pathkit/utils.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>

namespace utils {

std::string RemoveExtraFileSeparator(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) {
  if (DirectoryExists(path)) return true;
  // The path itself, then each part before the last "/", down to one without "/".
  std::vector<std::string> prefixes{path};
  for (;;) {
    const std::string& last = prefixes.back();
    size_t slash = last.rfind('/');
    if (slash == std::string::npos) break;
    prefixes.push_back(last.substr(0, slash));
  }
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    if (it->empty() || DirectoryExists(*it)) continue;
    if (mkdir(it->c_str(), 0700) != 0) {
      // Someone else made it in the meantime: that is what we wanted.
      if (errno == EEXIST && DirectoryExists(*it)) continue;
      return false;
    }
  }
  // Answer what is true on disk, so nothing ("") is never reported as made.
  return DirectoryExists(path);
}

void GetDirectoryFiles(const std::string& dir, std::vector<std::string>& files, uint64_t& total) {
  GetFiles_Darwin(dir, "", files, total);
}

void GetFiles_Darwin(const std::string& dir, const std::string& relative,
                     std::vector<std::string>& files, uint64_t& total) {
  const std::string folder = relative.empty() ? dir : dir + "/" + relative;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::printf("invalid path: %s\n", folder.c_str());
    return;
  }
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    std::printf("opendir[%s] error: %m\n", folder.c_str());
    return;
  }
  while (struct dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    const std::string full = folder + "/" + entry->d_name;
    const std::string rel = relative.empty() ? entry->d_name : relative + "/" + entry->d_name;
    // Links are listed, never followed: a link to an ancestor would recurse forever.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      GetFiles_Darwin(dir, rel, files, total);
    } else {
      files.push_back(rel);
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  closedir(d);
}

void GetFiles_Win32(const std::string&, const std::string&, std::vector<std::string>&, uint64_t&) {}

}  // namespace utils
