/*
 * Keeps the user's login items as desktop-entry files in the autostart folder. Adding writes one
 * entry whose Exec line quotes the absolute path. Querying and removing scan every visible
 * ".desktop" file there and resolve each through ResolveEntry: group and key parsing, value
 * unescaping, then FirstExecArgument. Each resolved program is compared byte for byte with the
 * absolute path. ExecLine and ResolveEntry are meant as inverses, so the quoting one applies is
 * what the other undoes. Entries are read with a 1 MiB cap and written through a temporary file
 * and a rename.
 */
#include "tilebay/user_defaults_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// An entry larger than this counts as unreadable, and the scan skips it rather than treating it as
// an item.
constexpr size_t kMaxEntryBytes = 1u << 20;

// Catches NUL, newline, tab and DEL. A newline in a path would end the Exec line early and let the
// rest of the path become a new key.
bool HasControlCharacter(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The string-value escape of desktop files: only the backslash needs it here,
// since control characters never get this far.
std::string EscapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Example: the two characters a\b become a\\b, which UnescapeValue turns back into a\b.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string UnescapeValue(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character of the value has nothing after it and is kept as it
    // is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[i + 1]) {
        case 's': out += ' '; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 't': out += '\t'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case '\\': out += '\\'; ++i; continue;
        default: break;  // not a value escape: left for the Exec rules
      }
    }
    out += s[i];
  }
  return out;
}

// Leading blanks are only spaces and tabs, but trailing '\r' is also dropped, so files with CRLF
// line endings parse like LF ones.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The first argument of an (already value-unescaped) Exec line.
std::optional<std::string> FirstExecArgument(const std::string& exec) {
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string arg;
  // Inside double quotes a backslash escapes only ", `, $ and \, and any other backslash is kept
  // literally. An unquoted argument runs to the first space or tab with no escape processing.
  if (exec[i] == '"') {
    for (++i;; ++i) {
      // A quote that is never closed makes the whole entry unresolved, not a partial program.
      if (i >= exec.size()) return std::nullopt;  // unterminated quote
      char c = exec[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < exec.size()) {
        char n = exec[i + 1];
        if (n == '"' || n == '`' || n == '$' || n == '\\') {
          arg += n;
          ++i;
          continue;
        }
      }
      arg += c;
    }
  } else {
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') arg += exec[i++];
  }
  std::string program;
  // "%%" collapses to one "%", while a lone "%" such as in "%U" stays. Example: /opt/100%% sure
  // reads back as /opt/100% sure.
  for (size_t k = 0; k < arg.size(); ++k) {
    program += arg[k];
    if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
  }
  if (program.empty()) return std::nullopt;
  return program;
}

bool ReadSmallFile(const std::filesystem::path& path, std::string& out) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check below then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The size is checked here and again while reading, since the file can grow between fstat and
  // the last read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxEntryBytes;
  out.clear();
  char buffer[8192];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > kMaxEntryBytes) ok = false;
  }
  ::close(fd);
  return ok;
}

bool WriteAtomically(const std::filesystem::path& target, const std::string& text) {
  // The temporary name starts with '.', so MatchingEntries, which skips dot files, never takes a
  // half-written entry for an item.
  auto tmp = target.parent_path() / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // fsync and close run even after a failed write so the descriptor is not leaked. ok gathers
  // every failure, and on any of them the temporary is unlinked.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string AbsolutePath(const std::string& path) {
  // An absolute path is returned untouched, and a relative one is resolved against the current
  // folder. If that resolution fails, the input comes back as given.
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// Every entry file of the folder whose resolved program is path.
std::vector<std::filesystem::path> MatchingEntries(const std::string& path) {
  std::vector<std::filesystem::path> found;
  auto folder = UserDefaultsHelper::AutostartFolder();
  if (!folder) return found;
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec), end;
  std::vector<std::filesystem::path> names;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    // Dot files are skipped, including this helper's own temporaries.
    if (p.extension() == ".desktop" && p.filename().string()[0] != '.') names.push_back(p);
  }
  // Sorting makes the order of matches independent of the order the directory lists them in.
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    std::string text;
    if (!ReadSmallFile(p, text)) continue;
    auto program = UserDefaultsHelper::ResolveEntry(text);
    if (program && *program == path) found.push_back(p);
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> UserDefaultsHelper::AutostartFolder() {
  // XDG_CONFIG_HOME counts only when it starts with '/'; otherwise HOME is used. With neither set,
  // add answers false and the query and remove find nothing.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::filesystem::path(x) / "autostart";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config" / "autostart";
  return std::nullopt;
}

std::optional<std::string> UserDefaultsHelper::ExecLine(const std::string& path) {
  // An empty path is refused as well as one with a control character.
  if (path.empty() || HasControlCharacter(path)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : path) {
    // Worked example: /opt/say "hi" becomes "/opt/say \"hi\"", and EscapeValue then doubles each
    // backslash for the file. A "%" is written as "%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return EscapeValue(quoted);
}

std::optional<std::string> UserDefaultsHelper::ResolveEntry(const std::string& text) {
  bool inEntry = false;
  std::optional<std::string> exec;
  bool hidden = false;
  bool application = true;
  size_t start = 0;
  // The "<=" lets a last line without a trailing newline still be parsed. start then passes
  // text.size() and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys count only inside [Desktop Entry], and any other group heading switches them off
      // until that group appears again.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // A later Exec, Hidden or Type line overrides an earlier one. An entry with no Type line
    // counts as an application.
    if (key == "Exec") exec = UnescapeValue(value);
    else if (key == "Hidden") hidden = value == "true";
    else if (key == "Type") application = value == "Application";
  }
  if (!exec || hidden || !application) return std::nullopt;
  return FirstExecArgument(*exec);
}

std::string UserDefaultsHelper::EntryFileName(const std::string& path) {
  // A readable stem from the last path component, and a hash of the whole path
  // so that two programs of the same name get two entries.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // With no '/' in the path, npos + 1 wraps to 0 and the whole string becomes the base. For "/"
  // the base is empty and the stem falls back to "item".
  std::string base = trimmed.substr(trimmed.find_last_of('/') + 1);
  std::string stem;
  for (unsigned char c : base) {
    // The readable stem is capped at 48 characters; the hash keeps the names apart.
    if (stem.size() >= 48) break;
    stem += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
  }
  while (!stem.empty() && stem[0] == '.') stem.erase(0, 1);
  if (stem.empty()) stem = "item";
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  // The hash covers the path as given, trailing slash included, so "/opt/x" and "/opt/x/" get
  // different file names.
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "kx-login-" + stem + "-" + hex + ".desktop";
}

bool UserDefaultsHelper::addApplicationToLoginItems(const std::string& given) {
  const std::string path = AbsolutePath(given);
  auto exec = ExecLine(path);
  auto folder = AutostartFolder();
  if (!exec || !folder) return false;
  // A path that is already listed writes nothing and answers true.
  if (!MatchingEntries(path).empty()) return true;
  std::error_code ec;
  // An error here is ignored; a folder that could not be made makes the write below fail and
  // answer false.
  std::filesystem::create_directories(*folder, ec);
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.find_last_of('/') + 1);
  // For "/" the last component is empty, so the name falls back to the whole path.
  if (name.empty()) name = path;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) + "\nExec=" + *exec + "\n";
  // The same path always maps to the same file name, so the rename replaces any earlier file of
  // that name.
  return WriteAtomically(*folder / EntryFileName(path), text);
}

bool UserDefaultsHelper::isApplicationAtLoginItems(const std::string& given) {
  return !MatchingEntries(AbsolutePath(given)).empty();
}

bool UserDefaultsHelper::removeApplicationFromLoginItems(const std::string& given) {
  bool removed = false;
  for (const auto& p : MatchingEntries(AbsolutePath(given))) {
    // Answers true when at least one matching entry was unlinked, and false when none matched or
    // every unlink failed.
    if (::unlink(p.c_str()) == 0) removed = true;
  }
  return removed;
}
