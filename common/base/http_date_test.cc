/*
 * Checks the date formatter and parser against fixed instants and against each other. Two tables
 * pair texts with their Unix seconds, and a long loop sends times out through FormatHTTPDate and
 * back through ParseHTTPDate. The last test ties kClockDatesEnd to the calendar day it stands for.
 */
#include "common/base/http_date.h"

#include <gtest/gtest.h>

namespace kestrovan {
namespace {

TEST(HTTPDate, FormatsThePreferredForm) {
  struct Case {
    int64_t t;
    std::string want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHTTPDate(c.t), c.want);
    EXPECT_EQ(ParseHTTPDate(c.want), c.t);
  }
  // Every day of a few centuries comes back as itself.
  for (int64_t t = -2208988800; t < 7258118400; t += 86400 + 3661) {
    // The step is a day plus 1 h 1 min 1 s, so the time of day shifts along with the date: the
    // second value is 01:01:01 on 2 January 1900. The assertion ends the loop at the first
    // mismatch.
    ASSERT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << FormatHTTPDate(t);
  }
}

TEST(HTTPDate, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    std::string text;
    // Empty means the text has to be refused; a marker number would not do, since 0 is a real
    // time.
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69: 20xx
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},  // not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Fun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
}

TEST(HTTPDate, ClockDatesRunFrom1970ToTheEndOf2200) {
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(kClockDatesEnd)), kClockDatesEnd);
  // The search starts at the comma, which leaves the weekday open.
  EXPECT_NE(FormatHTTPDate(kClockDatesEnd).find(", 01 Jan 2201 00:00:00 GMT"), std::string::npos)
      << FormatHTTPDate(kClockDatesEnd);
  EXPECT_TRUE(IsClockDate(0));
  EXPECT_TRUE(IsClockDate(kClockDatesEnd - 1));
  EXPECT_FALSE(IsClockDate(-1));
  EXPECT_FALSE(IsClockDate(kClockDatesEnd));
  // Parsing does not apply the clock range: this date is read, then found outside it.
  EXPECT_FALSE(IsClockDate(*ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT")));
}

}  // namespace
}  // namespace kestrovan
