#include "vexal/logger.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"

namespace vexal {
namespace {

using std::chrono::milliseconds;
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

// A recording sink whose writes wait at its gate from the start.
class GateSink : public testing_support::RecordingSink {
 public:
  GateSink() { Close(); }
};

// Runs `work` on a thread of its own and reports whether it ended within a
// few seconds. If it did not, `unblock` is called so that the thread can
// end and be joined.
bool EndsWithoutWaiting(const std::function<void()>& work,
                        const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread thread([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(seconds(5)) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  return in_time;
}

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
      // A newline that does not end the message is text (see below).
      {"a\nb", "a\\x0ab\n"},
      {"a\n\n", "a\\x0a\n"},
      {std::string("a\0b", 3), "a\\x00b\n"},
  };
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE("message \"" + c.message + "\"");
    RecordingSink sink;
    Logger logger(sink, [] { return At(0); });
    logger.Print(c.message);
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0], "1970/01/01 00:00:00 " + c.want);
    EXPECT_EQ(LineText(c.message) + "\n", c.want);
  }
}

// A line is one line of text whatever the message carries: control
// characters are written out, everything else goes byte for byte. LineText
// gives the same text, without the time stamp and the line's end.
TEST(LoggerTest, ControlCharactersAreWrittenOut) {
  struct Case {
    const char* what;
    std::string message;
    std::string want;  // after the time stamp
  };
  const Case cases[] = {
      {"a NUL in a host's name",
       std::string("域名记录：www\0evil.example.com，刷新成功\n", 51),
       "域名记录：www\\x00evil.example.com，刷新成功\n"},
      {"C0 bytes and DEL",
       "\x01\x09\x0d\x1b[31m\x1f\x7f|",
       "\\x01\\x09\\x0d\\x1b[31m\\x1f\\x7f|\n"},
      {"CR LF at the end: the CR is text", "a\r\n", "a\\x0d\n"},
      {"C1 controls in UTF-8", "a\xC2\x85" "b\xC2\x9B" "c\xC2\x80", "a\\u0085b\\u009bc\\u0080\n"},
      // Unchanged: what is not a control character.
      {"no control character", "公网IP：192.0.2.1，没有变化\n", "公网IP：192.0.2.1，没有变化\n"},
      {"a backslash", "a\\x00b", "a\\x00b\n"},
      {"U+00A0 and U+00FF", "a\xC2\xA0" "b\xC3\xBF", "a\xC2\xA0" "b\xC3\xBF\n"},
      {"bytes that are no UTF-8", "\x85\x9B\xFF\xC2", "\x85\x9B\xFF\xC2\n"},
  };
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
  EXPECT_EQ(logger.Now(), At(61));  // the time source, as Print takes it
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
  EXPECT_TRUE(FdLogSink(fds[1]).Write(line));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(got == line) << "got " << got.size() << " bytes";
}

// A pipe whose reader has gone (EPIPE, with SIGPIPE ignored as the program
// ignores it) and a descriptor that is not open: the line is dropped at
// once, Write says so, and the next write is tried as usual.
TEST(FdLogSinkTest, FailedWriteDropsTheLineAndSaysSo) {
  const auto previous = signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FdLogSink gone(fds[1]);
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_FALSE(gone.Write("line\n"));
    EXPECT_EQ(errno, EPIPE);
  }
  close(fds[1]);
  EXPECT_FALSE(FdLogSink(fds[1]).Write("line\n"));  // closed: EBADF
  signal(SIGPIPE, previous);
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

namespace vexal {
namespace {

// The stamp of every line below: the epoch in UTC.
constexpr char kStamp[] = "1970/01/01 00:00:00 ";

std::string Numbered(int i, size_t size) {
  std::string text = "line " + std::to_string(i) + " ";
  text.resize(std::max(size, text.size()), '.');
  return text;
}

// While the sink is blocked, Print only queues; what does not fit in the
// backlog (64 lines, 64 KiB, or one line of any size in an empty backlog)
// is dropped and counted, and the count is written once the sink is back,
// after the lines kept and before anything logged later.
TEST(LoggerBacklogTest, BlockedSinkDropsBeyondTheBacklogAndCountsTheDropped) {
  struct Case {
    const char* name;
    size_t message_size;  // bytes of each message, before stamp and newline
    int printed;          // messages printed while the sink is blocked
    int kept;             // of those, the ones that fit in the backlog
  };
  const Case cases[] = {
      {"short lines: 64 lines kept", 10, 100, 64},
      {"exactly a full backlog: none dropped", 10, 64, 64},
      // 20 bytes of stamp + 10,000 + "\n": six make 60,126 bytes, seven
      // would pass 65,536.
      {"10,000-byte lines: 64 KiB kept", 10'000, 20, 6},
      {"a line over 64 KiB fits an empty backlog only", 100'000, 3, 1},
  };
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateSink sink;
    {
      Logger logger(sink, [] { return At(0); }, milliseconds(0));
      logger.Print("first");  // taken by the writer, which then blocks
      ASSERT_TRUE(sink.WaitEntered(1));
      EXPECT_TRUE(EndsWithoutWaiting(
          [&] {
            for (int i = 0; i < c.printed; ++i) logger.Print(Numbered(i, c.message_size));
          },
          [&] { sink.Open(); }))
          << "Print waited for the blocked sink";
      sink.Open();
      // Everything kept, then the count, written by the writer itself.
      ASSERT_TRUE(sink.WaitEntered(1 + c.kept + (c.printed > c.kept ? 1 : 0)));
      logger.Print("after");
    }  // the logger writes what is queued before it goes

    std::vector<std::string> want = {std::string(kStamp) + "first\n"};
    for (int i = 0; i < c.kept; ++i) {
      want.push_back(kStamp + Numbered(i, c.message_size) + "\n");
    }
    if (c.printed > c.kept) {
      want.push_back(std::string(kStamp) + "日志输出受阻，丢弃了" +
                     std::to_string(c.printed - c.kept) + "行\n");
    }
    want.push_back(std::string(kStamp) + "after\n");
    const std::vector<std::string> got = sink.lines();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].size(), want[i].size()) << "line " << i;
      EXPECT_TRUE(got[i] == want[i]) << "line " << i << ": " << got[i].substr(0, 60);
    }
  }
}

// The count stands where the dropped lines were: a line that finds room
// again, while older lines still wait, carries the count before it; lines
// that find no room for both are dropped and counted too.
TEST(LoggerBacklogTest, CountGoesWhereTheDroppedLinesWere) {
  ScopedTz tz("UTC0");
  long long t = 0;
  std::mutex clock_mu;
  GateSink sink;
  std::vector<std::string> got;
  {
    Logger logger(
        sink,
        [&] {
          std::lock_guard lock(clock_mu);
          return At(t);
        },
        milliseconds(0));
    logger.Print("first");
    ASSERT_TRUE(sink.WaitEntered(1));
    for (int i = 0; i < 70; ++i) logger.Print(Numbered(i, 0));  // 64 kept, 6 dropped
    // One write done: the backlog has room for one line, but not for the
    // count and the line together.
    sink.Let(1);
    ASSERT_TRUE(sink.WaitEntered(2));
    logger.Print("no room yet");
    // Two more: room for both.
    sink.Let(2);
    ASSERT_TRUE(sink.WaitEntered(4));
    {
      std::lock_guard lock(clock_mu);
      t = 61;
    }
    logger.Print("room again");
    logger.Print("next");
    sink.Open();
  }
  got = sink.lines();
  std::vector<std::string> want = {std::string(kStamp) + "first\n"};
  for (int i = 0; i < 64; ++i) want.push_back(kStamp + Numbered(i, 0) + "\n");
  // Stamped with the time of the line that carries it.
  want.push_back("1970/01/01 00:01:01 日志输出受阻，丢弃了7行\n");
  want.push_back("1970/01/01 00:01:01 room again\n");
  want.push_back("1970/01/01 00:01:01 next\n");
  EXPECT_EQ(got, want);
}

// A count that nothing logged later can carry is written by itself once
// the backlog has drained, stamped when it is written; and only once.
TEST(LoggerBacklogTest, CountIsWrittenOnceTheBacklogDrains) {
  ScopedTz tz("UTC0");
  std::atomic<long long> t{0};
  GateSink sink;
  {
    Logger logger(sink, [&] { return At(t.load()); }, milliseconds(0));
    logger.Print("first");
    ASSERT_TRUE(sink.WaitEntered(1));
    for (int i = 0; i < 65; ++i) logger.Print(Numbered(i, 0));
    t = 3600;
    sink.Open();
    // 1 + 64 lines, then the count: 66 writes begun.
    ASSERT_TRUE(sink.WaitEntered(66));
    ASSERT_TRUE(EndsWithoutWaiting([&] { logger.Print("later"); }, [] {}));
  }
  const std::vector<std::string> got = sink.lines();
  ASSERT_EQ(got.size(), 67u);
  EXPECT_EQ(got[64], std::string(kStamp) + Numbered(63, 0) + "\n");
  EXPECT_EQ(got[65], "1970/01/01 01:00:00 日志输出受阻，丢弃了1行\n");
  EXPECT_EQ(got[66], "1970/01/01 01:00:00 later\n");
}

// With patience, Print waits for its line only until the sink's write has
// outlasted it; after that it queues and returns at once, and nothing is
// lost or reordered within the backlog.
TEST(LoggerBacklogTest, PrintStopsWaitingForAStalledSink) {
  ScopedTz tz("UTC0");
  GateSink sink;
  {
    Logger logger(sink, [] { return At(0); }, milliseconds(1));
    EXPECT_TRUE(EndsWithoutWaiting(
        [&] {
          for (int i = 0; i < 20; ++i) logger.Print(Numbered(i, 0));
        },
        [&] { sink.Open(); }))
        << "Print waited for the blocked sink";
    sink.Open();
  }
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(kStamp + Numbered(i, 0) + "\n");
  EXPECT_EQ(sink.lines(), want);
}

// A line the sink fails to write is counted as dropped. While the sink
// fails, the writer tries each line once and makes no count line of its
// own (that would fail and count itself again, for ever): the count rides
// with the next line printed, and a count line that fails adds its count
// back. Once the sink writes again, the count comes before the next line.
TEST(LoggerBacklogTest, LinesTheSinkFailsToWriteAreCountedAsDropped) {
  ScopedTz tz("UTC0");
  RecordingSink sink;
  {
    // Print waits for its line: the counts below are those of the writes
    // done by the time it returns.
    Logger logger(sink, [] { return At(0); }, milliseconds(60'000));
    logger.Print("kept");
    sink.SetFailing(true);
    logger.Print("lost 1");  // returns once the writer came back from it
    EXPECT_EQ(sink.failed_writes(), 1);
    logger.Print("lost 2");  // after the count of 1 (failed too: 2 now)
    EXPECT_EQ(sink.failed_writes(), 3);
    logger.Print("lost 3");  // after the count of 2: 3 in all
    EXPECT_EQ(sink.failed_writes(), 5);
    sink.SetFailing(false);
    logger.Print("back");
    EXPECT_EQ(sink.failed_writes(), 5) << "the writer retried on its own";
  }
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              std::string(kStamp) + "kept\n",
                              std::string(kStamp) + "日志输出受阻，丢弃了3行\n",
                              std::string(kStamp) + "back\n",
                          }));
  EXPECT_TRUE(sink.not_whole_lines().empty());
}

// Each line goes to the sink in one call, from the logger's one writer
// thread, whichever thread printed it.
TEST(LoggerBacklogTest, OneWriterThreadWritesEveryLine) {
  testing_support::RecordingSink sink;
  {
    Logger logger(sink);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) logger.Print("x");
      });
    }
    logger.Print("main");
    for (auto& thread : threads) thread.join();
  }
  const auto lines = sink.TakeRecord().lines;
  ASSERT_EQ(lines.size(), 41u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.writer, lines[0].writer);
    EXPECT_NE(line.writer, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace vexal
