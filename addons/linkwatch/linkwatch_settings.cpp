// The add-on's one setting, read from the framework's protocol settings
// domain without linking the framework: the same file the framework's
// Settings keeps, $XDG_CONFIG_HOME/KXDeskbeam/com.quandel.KXDeskbeamWork.plist.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "linkwatch/reachability_monitor.h"

namespace {

// The default applies when the file is missing, too big or not a dictionary, when the key is
// absent, or when the value is above kMaxSettleMs. kMaxDomainBytes is 16 MiB.
constexpr int kDefaultSettleMs = 100;
constexpr int kMaxSettleMs = 5000;
constexpr uintmax_t kMaxDomainBytes = 16u << 20;

// The folder comes from XDG_CONFIG_HOME, else HOME/.config, else the system temp directory; an
// empty variable counts as unset.
std::filesystem::path ProtocolDomainFile() {
  std::filesystem::path root;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) root = std::filesystem::path(x) / "KXDeskbeam";
  else if (const char* h = std::getenv("HOME"); h && *h) root = std::filesystem::path(h) / ".config" / "KXDeskbeam";
  else root = std::filesystem::temp_directory_path() / "KXDeskbeam";
  return root / "com.quandel.KXDeskbeamWork.plist";
}

}  // namespace

// Only an unsigned integer from 0 to 5000 under linkwatchSettleMilliseconds is taken. Example: 250
// gives 250, and 6000 gives the default 100.
int LinkwatchSettleMilliseconds() {
  const auto path = ProtocolDomainFile();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxDomainBytes) return kDefaultSettleMs;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kDefaultSettleMs;
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // Keeps only the bytes actually read, in case the file shrank after its size was taken.
  data.resize(static_cast<size_t>(in.gcount()));
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  int result = kDefaultSettleMs;
  // A parse that leaves root null or not a dictionary keeps the default.
  if (root && plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, "linkwatchSettleMilliseconds");
    if (item && plist_get_node_type(item) == PLIST_UINT) {
      uint64_t value = 0;
      plist_get_uint_val(item, &value);
      // libplist keeps negative integers as huge unsigned ones: out of range.
      if (value <= static_cast<uint64_t>(kMaxSettleMs)) result = static_cast<int>(value);
    }
  }
  if (root) plist_free(root);
  return result;
}
