// The process-wide logger: one line per message on standard error, each
// prefixed with the local date and time.
#ifndef VEXAL_LOGGER_H_
#define VEXAL_LOGGER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vexal {

// Writes all of `text` to `fd` in as few write(2) calls as the descriptor
// allows: continued after a partial write or an interrupted call; on any
// other error the rest is dropped (there is nowhere left to report it).
void WriteAll(int fd, std::string_view text);

// Where finished log lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Writes `line` (one whole line, newline included) as one unit. Returns
  // when every byte is written or writing failed; failures are dropped.
  // The logger calls it under its own lock, one line at a time.
  virtual void Write(std::string_view line) = 0;
};

// A sink on a file descriptor: each line goes out in a single write(2),
// continued only after a partial write or an interrupted call. On any other
// error the rest of the line is dropped. Thread-safe as far as the
// descriptor is; the logger serialises its own calls.
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  const int fd_;
};

// Formats `t` in the local time zone as "YYYY/MM/DD HH:MM:SS " (every field
// zero-padded, the year at least four digits, a blank at the end). The zone
// is the process's TZ setting as of the last tzset().
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// Writes messages, each as one line with a time stamp before it.
// Thread-safe: Print may be called from any number of threads at once; the
// lines never mix, because each is written whole while mu_ is held.
class Logger {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;

  // `sink` must outlive the logger. `now` gives the time of each message
  // (the system clock by default); it is called outside the lock.
  explicit Logger(LogSink& sink, TimeSource now = std::chrono::system_clock::now);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes FormatTimestamp(now()) + `message`, plus "\n" unless the message
  // already ends in one, with one call to the sink. The time is taken when
  // the message arrives, before waiting for the lock.
  void Print(std::string_view message);

 private:
  LogSink& sink_;
  const TimeSource now_;
  std::mutex mu_;  // guards writes to sink_: one line at a time
};

// The one logger of the process: standard error, system clock, local time.
// Created on first use (which also reads the time zone setting) and never
// destroyed, so tasks still running at exit can keep logging.
Logger& ProcessLogger();

}  // namespace vexal

#endif  // VEXAL_LOGGER_H_
