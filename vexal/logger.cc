#include "vexal/logger.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace vexal {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void FdLogSink::Write(std::string_view line) { WriteAll(fd_, line); }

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

Logger::Logger(LogSink& sink, TimeSource now)
    : sink_(sink), now_(std::move(now)) {}

void Logger::Print(std::string_view message) {
  std::string line = FormatTimestamp(now_());
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  sink_.Write(line);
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
