/*
 * Converts between proleptic Gregorian dates and seconds since 1970 UTC. daysFromCivil and
 * civilFromDays are inverse day counts over a year that starts in March, so a leap day falls at
 * the year's end. The two parsers read fixed-width fields through parseDigits, which moves a
 * shared cursor forward. They then combine the day count times 86400 with the time of day.
 */
#include "codesign/calendar.h"

#include <cstdio>

namespace qv::cs {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Moves January and February into the previous year. Example 1970-01-01: y=1969, era=4, yoe=369,
  // doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Floor division, so a negative year lands in the era before zero rather than truncating toward
  // it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The same floor division as above, for days before 0000-03-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Earliest and latest instants a canonical four-digit-year timestamp can show.
const int64_t kMinTime = daysFromCivil(0, 1, 1) * 86400;
const int64_t kMaxTime = daysFromCivil(9999, 12, 31) * 86400 + 86399;

// Requires exactly n digits. On failure it returns nothing and leaves i unmoved.
std::optional<int64_t> parseDigits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!isDigit(s[i + k])) return std::nullopt;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  return v;
}

}  // namespace

std::optional<int64_t> parseTimestamp(std::string_view s) {
  size_t i = 0;
  auto year = parseDigits(s, i, 4);
  // The post-increment consumes the separator only after it has been checked.
  if (!year || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto month = parseDigits(s, i, 2);
  if (!month || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto day = parseDigits(s, i, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, static_cast<unsigned>(*month)))
    return std::nullopt;
  int64_t hour = 0, minute = 0, second = 0, offset = 0;
  // A date with no time part stands for midnight UTC.
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    ++i;
    auto h = parseDigits(s, i, 2);
    if (!h || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto mi = parseDigits(s, i, 2);
    if (!mi || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto se = parseDigits(s, i, 2);
    if (!se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    hour = *h;
    minute = *mi;
    second = *se;
    // At most one space is allowed between the seconds and the zone.
    if (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size()) {
      // 'Z' is accepted only as the final character.
      if (s[i] == 'Z' && i + 1 == s.size()) {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto oh = parseDigits(s, i, 2);
        // The colon is optional, so "+0530" and "+05:30" both parse.
        if (i < s.size() && s[i] == ':') ++i;
        auto om = parseDigits(s, i, 2);
        if (!oh || !om || *oh > 14 || *om > 59) return std::nullopt;
        // "+05:30" gives 19800 seconds, which is subtracted below; local 12:00 becomes 06:30 UTC.
        offset = sign * (*oh * 3600 + *om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  int64_t t = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + hour * 3600 +
              minute * 60 + second - offset;
  // The range is checked after the offset is applied. "0000-01-01T00:00:00+01:00" falls before
  // kMinTime and is refused.
  if (t < kMinTime || t > kMaxTime) return std::nullopt;
  return t;
}

std::string formatTimestamp(int64_t t) {
  // Division truncates toward zero, so a negative remainder borrows a day. For t=-1: days -1, rem
  // 86399, giving 1969-12-31 23:59:59.
  int64_t days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld +0000", static_cast<long long>(y), m, d,
           static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

// GeneralizedTime text "YYYYMMDDHHMMSS[.fff]Z" as stored in timestamp extensions.
std::optional<double> parseGeneralizedTime(std::string_view s) {
  size_t i = 0;
  auto y = parseDigits(s, i, 4), mo = parseDigits(s, i, 2), d = parseDigits(s, i, 2);
  auto h = parseDigits(s, i, 2), mi = parseDigits(s, i, 2), se = parseDigits(s, i, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Seconds up to 60 are accepted here, unlike in parseTimestamp.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysInMonth(*y, static_cast<unsigned>(*mo)) || *h > 23 || *mi > 59 ||
      *se > 60)
    return std::nullopt;
  double frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    double scale = 0.1;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A '.' with no digits after it is refused.
    if (i == start) return std::nullopt;
  }
  // Exactly one 'Z' must end the text, with nothing after it.
  if (i + 1 != s.size() || s[i] != 'Z') return std::nullopt;
  return static_cast<double>(daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                             *h * 3600 + *mi * 60 + *se) +
         frac;
}

}  // namespace qv::cs
