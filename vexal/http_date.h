// Calendar arithmetic on UTC days, and the HTTP date: how the provider's
// clock reaches the client (the Date header of its replies).
//
// Every function here works on seconds since 1970-01-01T00:00:00Z as a
// 64-bit count, with the proleptic Gregorian calendar and without leap
// seconds, as POSIX time does. None depends on the locale, the time zone or
// the width of time_t, so a 32-bit target reads dates past January 2038
// alike.
//
// The transport hands the Date header of a reply on through
// HttpClient::PostWithHeaders (vexal/http.h).
#ifndef VEXAL_HTTP_DATE_H_
#define VEXAL_HTTP_DATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexal {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Days from 1970-01-01 to `date` (negative before it). `date` must be a
// valid date; the year may be any value whose days fit in int64_t with room
// to spare (|year| < 2^40).
int64_t DaysFromCivil(const CivilDate& date);

// The date `days` days after 1970-01-01 (before it when negative); the
// inverse of DaysFromCivil.
CivilDate CivilFromDays(int64_t days);

// The UTC date of the second `seconds` as "YYYY-MM-DD" (the year zero-padded
// to four digits; a year past 9999 has more, one before year 0 a "-").
std::string UtcDate(int64_t seconds);

// Reads an HTTP date in the preferred form, IMF-fixdate, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT", and returns its seconds since the epoch.
// Space and tab around the value are ignored; inside it the form is exact:
// names case-sensitive as written above, single spaces, two-digit fields,
// a four-digit year. The day must exist in its month, the hour be 00..23,
// the minute 00..59, the second 00..60 (a leap second counts as the first
// second of the next minute), and the day name must be that date's.
// Anything else gives nullopt, the two obsolete forms (RFC 850's
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994") included: a two-digit year needs a guess at
// the century, and every server in use sends the preferred form. A caller
// that gets nullopt has no reading of the provider's clock for that reply.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// `seconds` as an IMF-fixdate; "" when the year is outside 0000..9999.
std::string FormatHttpDate(int64_t seconds);

}  // namespace vexal

#endif  // VEXAL_HTTP_DATE_H_
