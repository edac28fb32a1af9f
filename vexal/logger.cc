#include "vexal/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace vexal {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // nowhere to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FdLogSink::Write(std::string_view line) { return WriteAll(fd_, line); }

namespace {

// Appends `text` to `line` with each control character written out, so
// that whatever a message carries (a name from the configuration, a code
// from DNSPod) stays text of one line: a C0 control byte or DEL as "\x"
// and two lower-case hex digits ("\x00", "\x0a", "\x7f"), a C1 control
// (U+0080 to U+009F, two bytes in UTF-8) as "\u" and four ("\u0085"). All
// other bytes go as they are, a backslash too: text without a control
// character is appended unchanged.
void AppendOneLine(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&line](unsigned char b) {
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 0xf]);
  };
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c0 = b < 0x20 || b == 0x7f;
    const bool c1 = b == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (!c0 && !c1) continue;
    line.append(text.substr(plain, i - plain));
    if (c0) {
      line.append("\\x");
      hex(b);
    } else {
      line.append("\\u00");
      hex(static_cast<unsigned char>(text[++i]));
    }
    plain = i + 1;
  }
  line.append(text.substr(plain));
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) tm = std::tm{};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d ",
                        static_cast<long long>(tm.tm_year) + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string LineText(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string text;
  text.reserve(message.size());
  AppendOneLine(text, message);
  return text;
}

std::string DroppedLinesMessage(uint64_t count) {
  return "日志输出受阻，丢弃了" + std::to_string(count) + "行\n";
}

Logger::Logger(LogSink& sink, TimeSource now, std::chrono::milliseconds patience)
    : sink_(sink), now_(std::move(now)), patience_(patience) {}

Logger::~Logger() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  queued_cv_.NotifyAll();
  // No Print runs now, so nothing starts the writer while it is joined.
  if (writer_.joinable()) writer_.join();
}

void Logger::Print(std::string_view message) {
  const std::string stamp = FormatTimestamp(now_());
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp);
  // The message's own last newline ends the line; any other is text.
  if (message.ends_with('\n')) message.remove_suffix(1);
  AppendOneLine(line, message);
  line.push_back('\n');

  MutexLock lock(mu_);
  if (!StartWriter()) {
    // No thread to spare: written here, as one line, under the lock; a
    // failure has no writer to count it for.
    (void)sink_.Write(line);
    return;
  }
  // Lines dropped before this one are counted in a line of their own,
  // stamped with this line's time: writing has gone on since.
  std::string notice;
  if (dropped_ > 0) notice = stamp + DroppedLinesMessage(dropped_);
  const size_t entries = notice.empty() ? 1 : 2;
  const size_t bytes = line.size() + notice.size();
  const bool fits = backlog_.empty() ||
                    (backlog_.size() + entries <= kBacklogLines &&
                     backlog_bytes_ + bytes <= kBacklogBytes);
  if (!fits) {
    ++dropped_;
    return;
  }
  if (!notice.empty()) {
    Enqueue({std::move(notice), std::exchange(dropped_, 0)});
  }
  const uint64_t mine = Enqueue({std::move(line), 0});
  queued_cv_.NotifyOne();
  if (patience_.count() <= 0 || stalled_) return;
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  while (written_ < mine && !stalled_) {
    if (written_cv_.WaitUntil(mu_, deadline)) continue;
    if (written_ < mine && !stalled_) {
      stalled_ = true;
      written_cv_.NotifyAll();
    }
    break;
  }
}

uint64_t Logger::Enqueue(Entry entry) {
  backlog_bytes_ += entry.line.size();
  backlog_.push_back(std::move(entry));
  return ++queued_;
}

bool Logger::StartWriter() {
  if (writer_.joinable()) return true;
  try {
    writer_ = std::thread(&Logger::WriterLoop, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Logger::WriterLoop() {
  pthread_setname_np(pthread_self(), "vexal-log");
  MutexLock lock(mu_);
  for (;;) {
    // A failing sink gets no count line of the writer's own making: each
    // would fail and count itself again, for ever.
    while (backlog_.empty() && (dropped_ == 0 || failing_) && !stopping_) {
      queued_cv_.Wait(mu_);
    }
    Entry entry;
    bool numbered = true;  // a line of the backlog, not a notice
    if (!backlog_.empty()) {
      entry = std::move(backlog_.front());
      backlog_.pop_front();
      backlog_bytes_ -= entry.line.size();
      lock.Unlock();
    } else if (dropped_ > 0 && !failing_) {
      // The backlog has drained since lines were dropped, and no line has
      // come since to carry the notice: it goes out now, before any line
      // queued while it is being made.
      numbered = false;
      entry.counted = std::exchange(dropped_, 0);
      lock.Unlock();
      entry.line = FormatTimestamp(now_()) + DroppedLinesMessage(entry.counted);
    } else {
      return;  // stopping_, and nothing left to write
    }
    const bool ok = sink_.Write(entry.line);
    const uint64_t lost = ok ? 0 : entry.counted > 0 ? entry.counted : 1;
    entry = Entry();
    lock.Lock();
    if (numbered) ++written_;
    dropped_ += lost;
    failing_ = !ok;
    stalled_ = false;
    written_cv_.NotifyAll();
  }
}

Logger& ProcessLogger() {
  // Deliberately leaked: detached cycle tasks may still log while the
  // process ends, so the logger must never be destroyed.
  static Logger* const logger = [] {
    tzset();  // localtime_r need not read TZ by itself
    return new Logger(*new FdLogSink(STDERR_FILENO));
  }();
  return *logger;
}

}  // namespace vexal
