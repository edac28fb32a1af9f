#include "vexal/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"

namespace vexal {
namespace {

using std::chrono::seconds;
using testing_support::RecordingSink;
using std::chrono::system_clock;

system_clock::time_point At(long long unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Sets the process's time zone for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

TEST(FormatTimestampTest, LocalTimeZeroPaddedFourDigitYear) {
  struct Case {
    const char* tz;
    long long unix_seconds;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", 1559376309, "2019/06/01 08:05:09 "},
      {"UTC0", 946684799, "1999/12/31 23:59:59 "},
      // The first second past the 32-bit time_t range, and far beyond it.
      {"UTC0", 2147483648LL, "2038/01/19 03:14:08 "},
      {"UTC0", 4102444799LL, "2099/12/31 23:59:59 "},
      // The local zone, not UTC: 00:05:09 UTC is 08:05:09 at UTC+8, and a
      // zone west of UTC moves the date back.
      {"<+08>-8", 1559347509, "2019/06/01 08:05:09 "},
      {"<-05>5", 1559347509, "2019/05/31 19:05:09 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.unix_seconds));
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTimestamp(At(c.unix_seconds)), c.want);
  }
}

TEST(LoggerTest, WorkedExampleExactBytes) {
  ScopedTz tz("UTC0");
  RecordingSink sink;
  Logger logger(sink, [] { return At(1559376309); });  // 2019-06-01 08:05:09
  logger.Print("公网IP：192.0.2.1，没有变化\n");
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0],
            "2019/06/01 08:05:09 "
            "\xE5\x85\xAC\xE7\xBD\x91IP\xEF\xBC\x9A"
            "192.0.2.1\xEF\xBC\x8C\xE6\xB2\xA1\xE6\x9C\x89\xE5\x8F\x98\xE5\x8C\x96\n");
}

TEST(LoggerTest, NewlineAddedOnlyWhereMissingOneWritePerMessage) {
  struct Case {
    std::string message;
    std::string want;  // after the time stamp
  };
  const Case cases[] = {
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"a\nb", "a\nb\n"},
      {"a\n\n", "a\n\n"},
      {std::string("a\0b", 3), std::string("a\0b\n", 4)},
  };
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE("message \"" + c.message + "\"");
    RecordingSink sink;
    Logger logger(sink, [] { return At(0); });
    logger.Print(c.message);
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0], "1970/01/01 00:00:00 " + c.want);
  }
}

TEST(LoggerTest, TimeTakenForEachMessage) {
  ScopedTz tz("UTC0");
  RecordingSink sink;
  long long t = 59;
  Logger logger(sink, [&t] { return At(t++); });
  logger.Print("a");
  logger.Print("b");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "1970/01/01 00:00:59 a\n",
                              "1970/01/01 00:01:00 b\n"}));
}

TEST(LoggerTest, ConcurrentMessagesStayWholeLines) {
  ScopedTz tz("UTC0");
  RecordingSink sink;
  Logger logger(sink, [] { return At(0); });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&logger, i] {
      const std::string message =
          "thread " + std::to_string(i) + " " + std::string(200, char('a' + i));
      for (int j = 0; j < kPerThread; ++j) logger.Print(message);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(sink.overlapped());
  std::vector<int> count(kThreads);
  for (const std::string& line : sink.lines()) {
    bool known = false;
    for (int i = 0; i < kThreads; ++i) {
      if (line == "1970/01/01 00:00:00 thread " + std::to_string(i) + " " +
                      std::string(200, char('a' + i)) + "\n") {
        ++count[i];
        known = true;
      }
    }
    EXPECT_TRUE(known) << line;
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(count[i], kPerThread) << i;
}

TEST(FdLogSinkTest, WritesWholeLineThroughPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Larger than any pipe buffer, so the writer must wait for the reader.
  std::string line(1 << 20, 'x');
  line.back() = '\n';
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  FdLogSink(fds[1]).Write(line);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(got == line) << "got " << got.size() << " bytes";
}

TEST(ProcessLoggerTest, WritesStampedLinesToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  close(fds[1]);
  ProcessLogger().Print("first");
  ProcessLogger().Print("second\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  const std::regex want(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d first\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d second\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace vexal
