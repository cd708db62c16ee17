/*
 * Checks the text readers of probe_run.h on plain, edge and malformed input; no tool is started.
 * The number tests walk tables in which nullopt stands for text that must be refused.
 */
#include "agent/client/jobs/probe_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan {
namespace {

TEST(ParseDecimalInt, ReadsSignedDecimalsOnly) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The trace names the input, which a bare mismatch of two optionals would not show.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDecimalInt(text), want);
  }
}

TEST(ParseFloat, ReadsDecimalHexAndSpecialForms) {
  // The pairs sit on the borders of the grammar: "1e-400" underflows to 0 while "1e400" is
  // refused, and "0x10" lacks the exponent that "0x1p-2" has.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"0.045", 0.045},
      {"25", 25},
      {"+1.5", 1.5},
      {"-2", -2},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"1e-400", 0},
      {"Inf", HUGE_VAL},
      {"-infinity", -HUGE_VAL},
      {"+INF", HUGE_VAL},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+nan", std::nullopt},
      {"nan(1)", std::nullopt},
      {"info", std::nullopt},
      {"1.0ms", std::nullopt},
      {" 1", std::nullopt},
      {"1,5", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseFloat(text), want);
  }
  // NaN compares unequal even to itself, so it cannot stand in the table and is checked with
  // isnan.
  std::optional<double> nan = parseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SplitFields, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("  1  gw (10.0.0.1)\t0.5 ms \n"),
            (Fields{"1", "gw", "(10.0.0.1)", "0.5", "ms"}));
  // The no-break space and the em space take two and three bytes and must be skipped whole; the
  // stray byte 0xff is no white space and stays in its field.
  EXPECT_EQ(splitFields("a\u00a0b\u2003c\xff"), (Fields{"a", "b", "c\xff"}));
  EXPECT_EQ(splitFields(" \t "), Fields{});
}

TEST(SplitAll, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(splitAll("a,,b,", ","), (Pieces{"a", "", "b", ""}));
  // No separator found still gives one piece, the empty text itself.
  EXPECT_EQ(splitAll("", ","), Pieces{""});
  EXPECT_EQ(removeAll("1 ms/2 ms", " ms"), "1/2");
}

}  // namespace
}  // namespace kestrovan
