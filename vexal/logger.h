// The process-wide logger: one line per message on standard error, each
// prefixed with the local date and time.
#ifndef VEXAL_LOGGER_H_
#define VEXAL_LOGGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "vexal/mutex.h"

namespace vexal {

// Writes all of `text` to `fd` in as few write(2) calls as the descriptor
// allows: continued after a partial write or an interrupted call; on any
// other error (EPIPE from a pipe whose reader has gone among them: the
// process ignores SIGPIPE) the rest is dropped at once. Returns whether
// every byte was written. Never loops on an error.
bool WriteAll(int fd, std::string_view text);

// Where finished log lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Writes `line` (one whole line, newline included) as one unit. Returns
  // true when every byte is written, false when writing failed (the rest of
  // the line is then lost). May block for as long as the destination does.
  // The logger calls it from its one writer thread, one line at a time, in
  // order.
  virtual bool Write(std::string_view line) = 0;
};

// A sink on a file descriptor: each line goes out in a single write(2),
// continued only after a partial write or an interrupted call. On any other
// error the rest of the line is dropped and Write returns false. Thread-safe
// as far as the descriptor is; the logger serialises its own calls.
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  bool Write(std::string_view line) override;

 private:
  const int fd_;
};

// Formats `t` in the local time zone as "YYYY/MM/DD HH:MM:SS " (every field
// zero-padded, the year at least four digits, a blank at the end). The zone
// is the process's TZ setting as of the last tzset().
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// What Print writes of `message` after the time stamp, without the line's
// end: its final "\n" dropped, each other control character written out as
// Print describes.
std::string LineText(std::string_view message);

// Writes messages, each as one line with a time stamp before it, through
// one writer thread of its own, so that a sink that blocks (standard error
// into a pipe nobody reads) never holds up the threads that log.
//
// Print stamps the line and puts it in the backlog under a short lock; the
// writer thread (started by the first Print) hands the lines to the sink
// one at a time, in the order they were queued, each whole. While the sink
// keeps up, Print returns once its own line is written, so a line is out
// before the work that follows it. When the sink's current write has not
// returned within `patience`, the writer counts as stalled: Print then
// queues its line and returns at once, until that write returns.
//
// The backlog holds at most kBacklogLines lines and kBacklogBytes bytes
// (one line of any size when it is empty). A line that does not fit is
// dropped and counted; so is a line the sink failed to write (standard
// error closed, a pipe whose reader has gone, a full disk), and a count
// line it failed to write adds its count back. Once writing goes on, the
// count is written as one line of its own, DroppedLinesMessage(count) with
// a time stamp, in the place of the lines it stands for. Nothing is dropped
// while the sink keeps up.
//
// While the sink fails, the writer tries each queued line once and makes no
// count line of its own accord: the count rides with the next line printed
// (tried before it), so a sink that fails for good costs two failed writes
// per message and never a loop.
//
// Thread-safe: Print may be called from any number of threads at once.
// mu_ guards the backlog and the counters below it; it is never held while
// the sink writes.
class Logger {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;

  static constexpr size_t kBacklogLines = 64;
  static constexpr size_t kBacklogBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kDefaultPatience{1000};

  // `sink` must outlive the logger. `now` gives the time of each message
  // (the system clock by default); it is called outside the lock.
  // `patience`: how long Print waits for its line to be written before the
  // writer counts as stalled; zero never waits (Print only queues).
  explicit Logger(LogSink& sink,
                  TimeSource now = std::chrono::system_clock::now,
                  std::chrono::milliseconds patience = kDefaultPatience);

  // Writes what is still queued (the sink must come back from any write
  // it is blocked in), then ends the writer thread.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues FormatTimestamp(now()) + `message`, plus "\n" unless the message
  // already ends in one, for one call to the sink. The line is one line of
  // text whatever the message holds: each control character in it but a
  // final "\n" is written out, a C0 control byte or DEL as "\x" and two
  // lower-case hex digits ("www\x00evil.example.com", "a\x0ab"), a C1
  // control (U+0080 to U+009F in UTF-8) as "\u" and four ("\u0085"); every
  // other byte goes as it is, so a message without a control character is
  // written byte for byte. The time is taken when
  // the message arrives, before waiting for the lock. Returns once the line
  // is written, or at once when it was dropped or the writer is stalled,
  // or after `patience` at the latest.
  void Print(std::string_view message) EXCLUDES(mu_);

  // The time Print would stamp a message with now. Thread-safe.
  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  // A line waiting in the backlog: a message, or a count line standing for
  // `counted` dropped lines (0 for a message).
  struct Entry {
    std::string line;
    uint64_t counted = 0;
  };

  // Appends `entry` to the backlog; returns its number.
  uint64_t Enqueue(Entry entry) REQUIRES(mu_);
  // Starts the writer thread unless it runs; false when it cannot be
  // started.
  bool StartWriter() REQUIRES(mu_);
  void WriterLoop() EXCLUDES(mu_);

  LogSink& sink_;
  const TimeSource now_;
  const std::chrono::milliseconds patience_;

  Mutex mu_;
  CondVar queued_cv_;   // the backlog grew, or stopping_
  CondVar written_cv_;  // written_ or stalled_ changed
  std::deque<Entry> backlog_ GUARDED_BY(mu_);  // lines not yet handed to the sink
  size_t backlog_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // lines ever put in the backlog
  uint64_t written_ GUARDED_BY(mu_) = 0;  // lines the sink has come back from
  uint64_t dropped_ GUARDED_BY(mu_) = 0;  // dropped since the last notice was queued
  bool stalled_ GUARDED_BY(mu_) = false;  // the sink's current write outlasted patience_
  bool failing_ GUARDED_BY(mu_) = false;  // the sink's last write failed
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started under mu_ by the first Print; joined by the destructor.
  std::thread writer_ GUARDED_BY(mu_);
};

// The line that stands for `count` dropped lines (before the time stamp):
// "日志输出受阻，丢弃了<count>行\n" (log output blocked, <count> lines
// dropped).
std::string DroppedLinesMessage(uint64_t count);

// The one logger of the process: standard error, system clock, local time,
// the default patience. Created on first use (which also reads the time
// zone setting) and never destroyed, so tasks still running at exit can
// keep logging; its writer thread is never joined.
Logger& ProcessLogger();

}  // namespace vexal

#endif  // VEXAL_LOGGER_H_
