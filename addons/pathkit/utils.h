#pragma once
// Path helpers of the path add-on; paths are UTF-8 byte strings.
#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// A copy with every run of consecutive "/" reduced to one.
std::string RemoveExtraFileSeparator(const std::string& path);

// True when path names an existing directory (symbolic links followed).
bool DirectoryExists(const std::string& path);

// Creates path and its missing parents with mode 0700 (umask applies); true
// when the directory exists afterwards. A parent that appears between our
// check and our mkdir (another process creating the same path) counts as made.
bool CreateDir(const std::string& path);

// Relative paths of the files below dir (hidden names skipped) and their total size.
void GetDirectoryFiles(const std::string& dir, std::vector<std::string>& files, uint64_t& total);
void GetFiles_Darwin(const std::string& dir, const std::string& relative,
                     std::vector<std::string>& files, uint64_t& total);
void GetFiles_Win32(const std::string& dir, const std::string& relative,
                    std::vector<std::string>& files, uint64_t& total);

}  // namespace utils
