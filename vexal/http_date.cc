#include "vexal/http_date.h"

#include <array>
#include <cstdio>

namespace vexal {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 7> kDayNames = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Floor division and its remainder, for days before 1970 too.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// 0 for Sunday .. 6 for Saturday; 1970-01-01 was a Thursday.
int Weekday(int64_t days) {
  return static_cast<int>(days - FloorDiv(days + 4, 7) * 7 + 4);
}

// The value of the ASCII digits `text`, or -1 when one is no digit.
int Digits(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

template <size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// The algorithms of Howard Hinnant's "chrono-Compatible Low-Level Date
// Algorithms": the calendar in 400-year eras of 146,097 days, each year
// counted from March so that the leap day ends it.
int64_t DaysFromCivil(const CivilDate& date) {
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                 // 0..399
  const int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;  // 0..11
  const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;             // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // 0..146096
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                     // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                   // 0..11
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

std::string UtcDate(int64_t seconds) {
  const CivilDate date = CivilFromDays(FloorDiv(seconds, kSecondsPerDay));
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d",
                static_cast<long long>(date.year), date.month, date.day);
  return text;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  text = TrimBlanks(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0    5  8   12   17 20 23 26
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const int weekday = IndexOf(kDayNames, text.substr(0, 3));
  const int month = IndexOf(kMonthNames, text.substr(8, 3)) + 1;
  const int day = Digits(text.substr(5, 2));
  const int year = Digits(text.substr(12, 4));
  const int hour = Digits(text.substr(17, 2));
  const int minute = Digits(text.substr(20, 2));
  const int second = Digits(text.substr(23, 2));
  if (weekday < 0 || month < 1 || year < 0 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil({year, month, day});
  if (Weekday(days) != weekday) return std::nullopt;
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::string FormatHttpDate(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t in_day = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                kDayNames[static_cast<size_t>(Weekday(days))].data(), date.day,
                kMonthNames[static_cast<size_t>(date.month - 1)].data(),
                static_cast<int>(date.year), static_cast<int>(in_day / 3600),
                static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  return text;
}

}  // namespace vexal
