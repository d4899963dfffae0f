/*
 * Bounds what logging writes. ZWNLogFile appends whole units at a tracked offset under one mutex;
 * after the first refused unit it only counts, and one note placed after the kept bytes gives that
 * count. ZWNLogRepeatFilter compares each line with the previous one and tells the caller whether
 * to write it and how many held-back repeats to report first.
 */
#include "log/ZWNLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/settings.h"
#include "log/ZWNLog.h"

KX_PROTOCOL_DEFAULT(logMaxFileBytes, "log.maxFileBytes", kx::Value(int64_t{64} << 20),
                    "Largest size of one log file the facade writes (log output style 2), in bytes; later lines "
                    "of that file are dropped and its last line says how many.");

uint64_t ZWNLogFile::maxBytesSetting() {
  kx::Value v = kx::protocolSetting("log.maxFileBytes");
  int64_t n = v.isNumber() ? v.integerValue() : 0;
  return n > 0 ? static_cast<uint64_t>(n) : uint64_t{64} << 20;
}

bool ZWNLogFile::open(const std::string& path, uint64_t maxBytes) {
  close();
  // Not O_APPEND: the closing note is rewritten in place at a known offset.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::lock_guard lock(mutex_);
  fd_ = fd;
  if (fd < 0) return false;
  // An existing file's bytes count against the bound; a failed lseek counts as an empty file.
  off_t end = ::lseek(fd, 0, SEEK_END);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  max_ = maxBytes;
  dropped_ = 0;
  return true;
}

void ZWNLogFile::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (dropped_) writeDropNote();
  ::close(fd_);
  fd_ = -1;
}

bool ZWNLogFile::isOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

uint64_t ZWNLogFile::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void ZWNLogFile::append(std::string_view unit) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // The tests run in this order so that max_ - unit.size() cannot wrap. Once anything is dropped,
  // every later unit is refused even if it would fit. With a bound of 10000 and 62-byte units, 161
  // fit (9982 bytes) and the 162nd is dropped.
  if (dropped_ == 0 && unit.size() <= max_ && size_ <= max_ - unit.size()) {
    writeAt(size_, unit);
    size_ += unit.size();
    return;
  }
  ++dropped_;
  if (dropped_ == 1 || dropped_ % 1024 == 0) writeDropNote();
}

void ZWNLogFile::writeAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

// Written after the last kept line; the count only grows, so each rewrite
// covers the one before.
void ZWNLogFile::writeDropNote() {
  // size_ is not advanced here, so every rewrite lands at the same offset right after the last
  // kept unit.
  std::string note = ZWNLog::timeStampText(std::chrono::system_clock::now()) +
                     "[WARN] --{ log file reached its bound of " + std::to_string(max_) + " bytes: " +
                     std::to_string(dropped_) + " later lines dropped }--\r\n";
  writeAt(size_, note);
}

ZWNLogRepeatFilter::Decision ZWNLogRepeatFilter::submit(std::string_view line,
                                                        std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  Decision d;
  // A new line always passes and releases the held count of the previous line.
  if (line != last_) {
    d.heldBack = held_;
    held_ = 0;
    last_.assign(line);
    run_ = 1;
    return d;
  }
  if (++run_ <= burst_) return d;
  // The window opens at the first held repeat; after a flush, since_ is reset below instead. With
  // a burst of 3, the fourth identical line opens it.
  if (held_ == 0 && run_ == burst_ + 1) since_ = now;
  ++held_;
  if (now - since_ >= interval_) {
    d.heldBack = held_ - 1;  // this repeat is written itself
    held_ = 0;
    since_ = now;
    return d;
  }
  d.pass = false;
  return d;
}

std::string ZWNLogRepeatFilter::heldBackText(uint64_t count) {
  return "[WARN] --{ last line repeated " + std::to_string(count) + " more times }--";
}
