/*
 * Converts between Unix seconds and HTTP date text. Parsing tries three layouts in turn; each
 * walks the text with a Scanner, whose first failure sticks, and passes the fields to Assemble for
 * range checks and the day count. Formatting splits the seconds into days and time of day and
 * writes the first layout only. Both directions count days in years that start in March, which
 * puts the leap day at the end of the year.
 */
#include "common/base/http_date.h"

#include <array>
#include <cstdio>

#include "common/base/text.h"

namespace kestrovan {
namespace {

// Index 0 is Sunday, as the weekday arithmetic in FormatHTTPDate expects.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month in a March-based year, plus the day: 6 November is month 8, so (153 * 8
  // + 2) / 5 = 245, and 245 + 6 - 1 = 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For 1994-11-06, era 4 and doe
  // 144155 give 584388 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;  // 1-based
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of DaysFromCivil: doy 250 gives 1252 / 153 = 8, then day 250 - 245
  // + 1 = 6 and month 8 + 3 = 11.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDaysIn[m - 1];
}

struct TimeOfDay {
  int64_t h = 0, m = 0, s = 0;
};

// A small cursor over the text; every step fails once one has failed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == s_.size(); }

  void Literal(std::string_view lit) {
    // pos_ never passes the end, so substr is in range; a text that is too short yields a shorter
    // piece and does not match.
    if (!ok_ || s_.substr(pos_, lit.size()) != lit) {
      ok_ = false;
      return;
    }
    pos_ += lit.size();
  }
  // One of names, exactly; its index.
  template <size_t N>
  unsigned Name(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    for (size_t i = 0; i < N; i++) {
      if (s_.substr(pos_, names[i].size()) == names[i]) {
        pos_ += names[i].size();
        return static_cast<unsigned>(i);
      }
    }
    // The 0 returned on failure still makes a valid index, but callers must check done() before
    // they trust it.
    ok_ = false;
    return 0;
  }
  // Exactly n digits; with pad, the first may be a space instead.
  int64_t Digits(size_t n, bool pad = false) {
    if (!ok_ || s_.size() - pos_ < n) {
      ok_ = false;
      return 0;
    }
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s_[pos_ + i];
      // A padding space counts as a leading zero: " 6" reads as 6.
      if (i == 0 && pad && c == ' ' && n > 1) continue;
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  // "08:49:37"
  TimeOfDay Clock() {
    TimeOfDay t;
    t.h = Digits(2);
    Literal(":");
    t.m = Digits(2);
    Literal(":");
    t.s = Digits(2);
    return t;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<int64_t> Assemble(int64_t year, unsigned month, int64_t day, TimeOfDay t) {
  // Second 60 is refused. The month must already be 1 to 12, which a successful Name guarantees,
  // because DaysInMonth indexes a table with it.
  if (day < 1 || day > DaysInMonth(year, month) || t.h > 23 || t.m > 59 || t.s > 59) return {};
  // Day 9075 at 08:49:37 gives 784080000 + 28800 + 2940 + 37 = 784111777.
  return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + t.h * 3600 + t.m * 60 +
         t.s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMF(std::string_view t) {
  Scanner sc(t);
  sc.Name(kDays);
  sc.Literal(", ");
  int64_t day = sc.Digits(2);
  sc.Literal(" ");
  unsigned month = sc.Name(kMonths) + 1;
  sc.Literal(" ");
  int64_t year = sc.Digits(4);
  sc.Literal(" ");
  const TimeOfDay clock = sc.Clock();
  sc.Literal(" GMT");
  // One check covers all the steps above and also refuses trailing text. The weekday only has to
  // be a known name; it is not compared with the date.
  if (!sc.done()) return {};
  return Assemble(year, month, day, clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year from 69 is of the 1900s, below of the 2000s.
std::optional<int64_t> ParseRFC850(std::string_view t) {
  Scanner sc(t);
  sc.Name(kLongDays);
  sc.Literal(", ");
  int64_t day = sc.Digits(2);
  sc.Literal("-");
  unsigned month = sc.Name(kMonths) + 1;
  sc.Literal("-");
  int64_t year = sc.Digits(2);
  sc.Literal(" ");
  const TimeOfDay clock = sc.Clock();
  sc.Literal(" GMT");
  if (!sc.done()) return {};
  return Assemble(year + (year >= 69 ? 1900 : 2000), month, day, clock);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseAsctime(std::string_view t) {
  Scanner sc(t);
  sc.Name(kDays);
  sc.Literal(" ");
  unsigned month = sc.Name(kMonths) + 1;
  sc.Literal(" ");
  // In "Nov  6" the literal takes the first space and the padded field the second.
  int64_t day = sc.Digits(2, /*pad=*/true);
  sc.Literal(" ");
  const TimeOfDay clock = sc.Clock();
  sc.Literal(" ");
  int64_t year = sc.Digits(4);
  if (!sc.done()) return {};
  return Assemble(year, month, day, clock);
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 at second
  // 86399, which is Wed, 31 Dec 1969 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  const Civil c = CivilFromDays(days);
  // Adding 11, which is 4 for Thursday plus 7, keeps the sum positive for negative days: -1 gives
  // 10 % 7 = 3, Wednesday.
  const int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
           std::string(kDays[static_cast<size_t>(weekday)]).c_str(), c.day,
           std::string(kMonths[c.month - 1]).c_str(), static_cast<long long>(c.year),
           static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The order does not affect the result, as the text after the weekday fits one layout at most:
  // "Sunday, " passes "Sun" in ParseIMF but then fails on the comma.
  if (auto v = ParseIMF(t)) return v;
  if (auto v = ParseRFC850(t)) return v;
  return ParseAsctime(t);
}

}  // namespace kestrovan
