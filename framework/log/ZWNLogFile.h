#pragma once
// Bounds on what logging may cost when a receiver floods us.
//
// ZWNLogFile: the facade's style-2 log file with a size bound per file
// ("log.maxFileBytes"). Lines are appended whole until the next would pass the
// bound; from then on every line is dropped and one closing line, rewritten
// in place as the count grows (every 1024 drops and when the file closes),
// says how many. Callable from any thread.
//
// ZWNLogRepeatFilter: for the console and the system log, which have no size
// to bound: a line identical to the previous one passes a few times in a row,
// then is held back; the count of held-back repeats is written out once a
// second while they last and before the next different line.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class ZWNLogFile {
 public:
  ZWNLogFile() = default;
  ~ZWNLogFile() { close(); }
  ZWNLogFile(const ZWNLogFile&) = delete;
  ZWNLogFile& operator=(const ZWNLogFile&) = delete;

  // The documented bound, read from the settings.
  static uint64_t maxBytesSetting();

  // Opens (creating) path for appending; closes the file open before.
  bool open(const std::string& path, uint64_t maxBytes);
  void close();
  bool isOpen() const;
  // One whole unit (the line and its "\r\n").
  void append(std::string_view unit);
  uint64_t droppedLines() const;

 private:
  void writeAt(uint64_t offset, std::string_view bytes);
  void writeDropNote();

  mutable std::mutex mutex_;
  int fd_ = -1;
  uint64_t size_ = 0, max_ = 0, dropped_ = 0;
};

class ZWNLogRepeatFilter {
 public:
  explicit ZWNLogRepeatFilter(unsigned burst = 5, std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : burst_(burst), interval_(interval) {}

  struct Decision {
    uint64_t heldBack = 0;  // repeats of the previous line to report first (0: none)
    bool pass = true;       // whether to write the line itself
  };
  Decision submit(std::string_view line, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The text that reports held-back repeats.
  static std::string heldBackText(uint64_t count);

 private:
  std::mutex mutex_;
  unsigned burst_;
  std::chrono::steady_clock::duration interval_;
  std::string last_;
  uint64_t run_ = 0, held_ = 0;
  std::chrono::steady_clock::time_point since_{};
};
