#include "vexal/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vexal {
namespace {

TEST(ParseHttpDateTest, Table) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      // RFC 9110's own example.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // Past the ends of 32-bit time_t, signed and unsigned.
      {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Sun, 07 Feb 2106 06:28:16 GMT", 4294967296},
      // Leap years: every fourth, not every hundredth, every 400th.
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 01 Mar 1900 00:00:00 GMT", -2203891200},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Fri, 29 Feb 2019 00:00:00 GMT", std::nullopt},
      // A leap second is the first second of the next minute.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      // Blanks around the value are no part of it.
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t ", 784111777},
      // The obsolete forms.
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      // A day name that is not the date's.
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      // Fields out of range.
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 31 Apr 2024 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      // Not exactly the form.
      {"", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3a GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:-1 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      // The field value only: the transport leaves no line end on it.
      {"Sun, 06 Nov 1994 08:49:37 GMT\r\n", std::nullopt},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(FormatHttpDateTest, TableAndRoundTrip) {
  const struct {
    int64_t seconds;
    std::string want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, ""},
      {-62167219201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatHttpDate(c.seconds), c.want);
  }
  // Every formatted second reads back as itself: a day and a few seconds
  // apart, so that times of day, weekdays and month ends all change.
  for (int64_t s = -62135596800; s <= 253402300799; s += 86400 * 97 + 4079) {
    const std::string text = FormatHttpDate(s);
    ASSERT_EQ(ParseHttpDate(text), s) << text;
  }
}

TEST(CivilDaysTest, EveryDayFollowsTheDayBefore) {
  // From 1 March of year -400 to the end of year 4000 (1.6 million days):
  // each day is the one after its predecessor in the calendar, and both
  // conversions agree.
  const int64_t first = DaysFromCivil({-400, 3, 1});
  const int64_t last = DaysFromCivil({4000, 12, 31});
  CivilDate previous = CivilFromDays(first);
  ASSERT_EQ(previous, (CivilDate{-400, 3, 1}));
  for (int64_t days = first + 1; days <= last; ++days) {
    const CivilDate date = CivilFromDays(days);
    const bool leap = previous.year % 4 == 0 &&
                      (previous.year % 100 != 0 || previous.year % 400 == 0);
    const int month_length[] = {31, leap ? 29 : 28, 31, 30, 31, 30,
                                31, 31, 30, 31, 30, 31};
    CivilDate next = previous;
    if (++next.day > month_length[previous.month - 1]) {
      next.day = 1;
      if (++next.month > 12) {
        next.month = 1;
        ++next.year;
      }
    }
    ASSERT_EQ(date, next) << "day " << days;
    ASSERT_EQ(DaysFromCivil(date), days);
    previous = date;
  }
  EXPECT_EQ(previous, (CivilDate{4000, 12, 31}));
  EXPECT_EQ(DaysFromCivil({1970, 1, 1}), 0);
}

TEST(UtcDateTest, Table) {
  const struct {
    int64_t seconds;
    std::string want;
  } cases[] = {
      // 2019-02-26 00:44:25 in UTC+8, still the 25th in UTC.
      {1551113065, "2019-02-25"},
      {1551139199, "2019-02-25"},
      {1551139200, "2019-02-26"},
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {-86400, "1969-12-31"},
      {-86401, "1969-12-30"},
      {2147483648, "2038-01-19"},
      {4294967296, "2106-02-07"},
      {951782400, "2000-02-29"},
      {-62135596800, "0001-01-01"},
      {253402300800, "10000-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(UtcDate(c.seconds), c.want);
  }
}

}  // namespace
}  // namespace vexal
