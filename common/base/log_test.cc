#include "common/base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kestrovan {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1797307709), "2026/12/15 04:08:29 ");
  // Past January 2038, where a 32-bit time_t wraps to 1901.
  EXPECT_EQ(LogPrefix(2147483648), "2038/01/19 03:14:08 ");
  EXPECT_EQ(LogPrefix(4102444800), "2100/01/01 00:00:00 ");
  setenv("TZ", "XYZ-1", 1);  // POSIX form: one hour east of UTC
  tzset();
  EXPECT_EQ(LogPrefix(1797307709), "2026/12/15 05:08:29 ");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kestrovan
