/*
 * Checks a date-time by reading its fixed positions, then walking the optional fraction and the
 * offset that must end the text. Ranges are checked down to the days of the month, leap years
 * included.
 */
#include "updates/rfc3339_date.hpp"

namespace farwick {
namespace {

// Reads exactly `n` digits at `at`; -1 when they are not there.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20) return false;
  // The 20-character minimum covers these fixed positions and s[19]; a field that is not all
  // digits becomes -1 and fails the range checks below.
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The month is checked before days_in_month uses it as an array index.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    const std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  const int off_hour = digits(s, i + 1, 2), off_minute = digits(s, i + 4, 2);
  // The length is compared first, so s[i + 3] is read only when the offset has exactly six
  // characters, as in +02:00.
  return i + 6 == s.size() && s[i + 3] == ':' && off_hour >= 0 && off_hour <= 23 && off_minute >= 0 &&
         off_minute <= 59;
}

}  // namespace farwick
