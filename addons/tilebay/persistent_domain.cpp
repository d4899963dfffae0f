#include "tilebay/persistent_domain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The same file stem the framework's Settings derives from a domain name.
std::string FileStem(const std::string& domain) {
  std::string s;
  for (char c : domain) {
    s += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  }
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Another holder of the lock is another short add-on call; a holder that never
// lets go (a stopped process) must not hang the host's thread forever. The
// deadline counts from the last sign of progress: every write replaces the
// domain file, so a lock passed from edit to edit among busy callers (which
// can keep one waiter out for longer than the deadline on a loaded machine)
// is not taken for a stuck one.
bool LockWithDeadline(int fd, int operation, const std::filesystem::path& watched) {
  using namespace std::chrono;
  constexpr auto kPatience = seconds(2);
  auto stamp = [&] {
    struct stat st {};
    if (::stat(watched.c_str(), &st) != 0) return std::pair<ino_t, long long>{0, 0};
    return std::pair<ino_t, long long>{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  };
  auto seen = stamp();
  auto deadline = steady_clock::now() + kPatience;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (auto now = stamp(); now != seen) {
      seen = now;
      deadline = steady_clock::now() + kPatience;
    }
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

enum class Load { kMissing, kLoaded, kFailed };

Load ReadFile(const std::filesystem::path& path, std::string& out) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? Load::kMissing : Load::kFailed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Load::kFailed;
  if (static_cast<unsigned long long>(st.st_size) > PersistentDomain::kMaxDomainBytes) return Load::kFailed;
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Load::kFailed;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > PersistentDomain::kMaxDomainBytes) return Load::kFailed;
  }
  return Load::kLoaded;
}

bool WriteAtomically(const std::filesystem::path& target, const char* data, size_t size) {
  auto tmp = target;
  tmp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path PersistentDomain::StorageRoot() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x) / "KXDeskbeam";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config" / "KXDeskbeam";
  return std::filesystem::temp_directory_path() / "KXDeskbeam";
}

std::filesystem::path PersistentDomain::Path() const { return StorageRoot() / (FileStem(domain_) + ".plist"); }

PersistentDomain::Result PersistentDomain::Read(const Body& body) const { return Access(false, body); }

PersistentDomain::Result PersistentDomain::Update(const Body& body) const { return Access(true, body); }

PersistentDomain::Result PersistentDomain::Access(bool write, const Body& body) const {
  const auto path = Path();
  auto lockPath = path;
  lockPath += ".lock";
  if (write) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  // A reader whose folder does not exist yet has nothing to read and nothing
  // to wait for: an absent domain reads as empty.
  FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    if (write || errno != ENOENT) return Result::kFailed;
  } else if (!LockWithDeadline(lock.get(), write ? LOCK_EX : LOCK_SH, path)) {
    return Result::kFailed;
  }

  std::string bytes;
  PlistPtr root;
  switch (ReadFile(path, bytes)) {
    case Load::kFailed:
      return Result::kFailed;
    case Load::kMissing:
      break;
    case Load::kLoaded:
      if (!bytes.empty()) {
        plist_t parsed = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
        root.reset(parsed);
        if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return Result::kFailed;
      }
      break;
  }
  if (!root) root.reset(plist_new_dict());

  const bool wantsWrite = body(root.get());
  if (!write || !wantsWrite) return Result::kUnchanged;

  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return Result::kFailed;
  const bool ok = WriteAtomically(path, xml, length);
  plist_to_xml_free(xml);
  return ok ? Result::kSaved : Result::kFailed;
}
