#pragma once
// One user-defaults domain as the framework's Settings keeps it: a property
// list whose root is a dictionary, in $XDG_CONFIG_HOME/KXDeskbeam/<domain>.plist
// (or ~/.config/KXDeskbeam/, or the temporary folder when neither is set).
//
// The add-on edits the Dock's domain without linking the casting framework,
// so it keeps the same file layout itself: it reads binary or XML property
// lists, writes XML, and replaces the file atomically (a temporary file beside
// it, fsync, rename) so that a reader, ours or the framework's, sees either
// the old domain or the new one, never a part. A read-modify-write holds an
// exclusive flock on "<domain>.plist.lock" beside the file, so two add-on
// calls (threads, workers or processes) never lose each other's edit.
//
// A domain file that cannot be parsed, whose root is not a dictionary or that
// is larger than kMaxDomainBytes is left alone: every access fails rather than
// overwriting what a person or another program may still want.
#include <plist/plist.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

class PersistentDomain {
 public:
  static constexpr size_t kMaxDomainBytes = 16u << 20;

  enum class Result {
    kFailed,     // lock, read, parse or write failed; nothing changed
    kUnchanged,  // the body asked for no write
    kSaved,      // the body's edit is on disk
  };

  // Receives the domain's root dictionary (an empty one when the file does
  // not exist yet) and answers whether to write it back.
  using Body = std::function<bool(plist_t domain)>;

  explicit PersistentDomain(std::string domain) : domain_(std::move(domain)) {}

  static std::filesystem::path StorageRoot();
  std::filesystem::path Path() const;

  // Read-only look under a shared lock; the body's answer is ignored.
  Result Read(const Body& body) const;
  // Read-modify-write under an exclusive lock.
  Result Update(const Body& body) const;

 private:
  Result Access(bool write, const Body& body) const;

  std::string domain_;
};
