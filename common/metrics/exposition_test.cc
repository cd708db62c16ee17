/*
 * Pins the exact text the exposition writer produces: one test builds two families in a single
 * Exposition and compares the whole result, the other checks how single values are written.
 */
#include "common/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrovan {
namespace {

TEST(Exposition, FamiliesAndSamples) {
  Exposition e;
  e.Family("kestrovan_satellite_jobs_total", Exposition::Type::kCounter,
           "Jobs run, by method\nand outcome (a \\ stays one).");
  e.Sample(3, {{"method", "ping"}, {"outcome", "result"}});
  // The method label mixes a quote, a backslash, a line feed and the byte 0xff; the first three
  // come out escaped, and 0xff, never valid in UTF-8, becomes U+FFFD.
  e.Sample(0, {{"method", "odd \"name\"\\\n\xff"}, {"outcome", "error"}});
  e.Family("kestrovan_satellite_connected", Exposition::Type::kGauge, "Whether the hub is there.");
  e.Sample(1);
  EXPECT_EQ(e.text(),
            "# HELP kestrovan_satellite_jobs_total Jobs run, by method\\nand outcome (a \\\\ stays "
            "one).\n"
            "# TYPE kestrovan_satellite_jobs_total counter\n"
            "kestrovan_satellite_jobs_total{method=\"ping\",outcome=\"result\"} 3\n"
            "kestrovan_satellite_jobs_total{method=\"odd \\\"name\\\"\\\\\\n\xef\xbf\xbd\","
            "outcome=\"error\"} 0\n"
            "# HELP kestrovan_satellite_connected Whether the hub is there.\n"
            "# TYPE kestrovan_satellite_connected gauge\n"
            "kestrovan_satellite_connected 1\n");
}

TEST(Exposition, Values) {
  // 1.5e20 is whole as well, but it lies beyond 2^53, so it takes the float form instead of the
  // integer one.
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {1e6, "1000000"},
      {1766046000, "1766046000"},
      {0.25, "0.25"},
      {1.5e20, "1.5e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ExpositionValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace kestrovan
