/*
 * Checks the text functions against tables of input and expected output, with non-ASCII input
 * written as bytes so that broken UTF-8 can be included. The cases sit mostly at the limits where
 * the code changes its path: the switch between plain and exponent numbers, printable and escaped
 * runes, and valid and invalid sequences. The EscapeText test also derives its expected text from
 * Quote, which ties the escaping functions to each other and not just to the table.
 */
#include "common/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrovan {
namespace {

TEST(Quote, EscapesLikeTheHub) {
  struct Case {
    // Inputs are std::string so that they can hold a NUL byte; such cases pass their length, since
    // a plain literal would end at the first NUL.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"bell\a\b\f\v\r", "\"bell\\a\\b\\f\\v\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"nbsp\xC2\xA0 shy\xC2\xAD ls\xE2\x80\xA8", "\"nbsp\\u00a0 shy\\u00ad ls\\u2028\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // a tag character (format, not printable)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Text from outside: escaped as %q escapes it, without the quotes; the log's own net leaves
// backslashes alone. Printable text without a backslash is unchanged by both.
TEST(EscapeText, EscapesAsQuoteWithoutTheQuotes) {
  struct Case {
    std::string in, text, unprintable;
  } cases[] = {
      {"bye", "bye", "bye"},
      {"q\"b caf\xC3\xA9", "q\"b caf\xC3\xA9", "q\"b caf\xC3\xA9"},
      {"a\\nb", "a\\\\nb", "a\\nb"},
      {"bye\nWATCHDOG_USEC=1", "bye\\nWATCHDOG_USEC=1", "bye\\nWATCHDOG_USEC=1"},
      {"cr\r tab\t esc\x1b[31m bell\a", "cr\\r tab\\t esc\\x1b[31m bell\\a",
       "cr\\r tab\\t esc\\x1b[31m bell\\a"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      {"nel\xC2\x85 nbsp\xC2\xA0", "nel\\u0085 nbsp\\u00a0", "nel\\u0085 nbsp\\u00a0"},
      {"bad\xff\xC3", "bad\\xff\\xc3", "bad\\xff\\xc3"},
      {"rlo\xE2\x80\xAEtxt.exe", "rlo\\u202etxt.exe", "rlo\\u202etxt.exe"},
      {"tag\xF3\xA0\x80\x81", "tag\\U000e0001", "tag\\U000e0001"},
  };
  for (const auto& c : cases) {
    // The trace is quoted so that control characters and broken bytes in the input stay readable
    // in a failure message.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeText(c.in), c.text);
    EXPECT_EQ(EscapeUnprintable(c.in), c.unprintable);
    // Needs no column of its own: a string is printable exactly when EscapeUnprintable should
    // return it unchanged.
    EXPECT_EQ(IsPrintable(c.in), c.in == c.unprintable);
    EXPECT_TRUE(IsValidUTF8(EscapeText(c.in)));
    // What Quote puts between its quotes, but for the double quotes it escapes.
    std::string quoted = Quote(c.in);
    std::string inner = quoted.substr(1, quoted.size() - 2), want;
    for (size_t i = 0; i < inner.size(); i++) {
      // Drops the backslash in front of a double quote; the quote itself is copied on the next
      // turn.
      if (inner[i] == '\\' && inner[i + 1] == '"') continue;
      want.push_back(inner[i]);
      // Copies the character after a backslash at once, so that the second half of an escaped
      // backslash is not taken for the start of a new escape. For the input \" the inner text \\\"
      // becomes \\".
      if (inner[i] == '\\') want.push_back(inner[++i]);
    }
    EXPECT_EQ(EscapeText(c.in), want);
  }
}

// 123456 and 1e6 lie on either side of the upper limit, 1e-4 and 1e-5 on either side of the lower
// one. Exponents of one digit are padded, while 1e+100 keeps its three.
TEST(FormatFloat, ShortestWithExponentBeyondFiveDigits) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {8, "8"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.25e6, "1.25e+06"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1e20, "1e+20"},
      {-3.5, "-3.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.2345678901234567e19, "1.2345678901234567e+19"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself rounds to
// ...992. 1.2345678901234567e19 has 17 digits and needs 20 places, so three zeros are added.
// 5e-324 is the smallest positive double.
TEST(FormatJSONNumber, PlainBetweenTinyAndHuge) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {7, "7"},
      {12.0, "12"},
      {1e6, "1000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {0.045, "0.045"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234567e19, "12345678901234567000"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONNumber(c.in), c.want);
  }
}

// The cases cover each unit, a fraction, zero and a negative value. Whole minutes and hours keep
// their zero parts, as in "1h0m0s".
TEST(FormatDuration, GoForms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {seconds(1), "1s"},      {seconds(30), "30s"},         {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},  {hours(1), "1h0m0s"},         {milliseconds(1500), "1.5s"},
      {nanoseconds(0), "0s"},  {milliseconds(500), "500ms"}, {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(7), "7ns"}, {seconds(-2), "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("\xC2\x85x\v"), "x");                // NEL and vertical tab
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");          // invalid bytes are not space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width space is not space
  // Text of nothing but space is used up by the loop from the front, which leaves an empty view.
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(CaseMapping, AsciiAndTheRunesThatMapIntoAscii) {
  EXPECT_EQ(ToLower("V2C"), "v2c");
  EXPECT_EQ(ToLower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
  EXPECT_EQ(ToUpper("sha256"), "SHA256");
  EXPECT_EQ(ToUpper("\xC5\xBFha"), "SHA");  // LONG S
  EXPECT_EQ(ToUpper("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(EqualFold("Method", "METHOD"));
  // The long s takes two bytes where the s has one, so the two indexes in EqualFold drift apart
  // and must still both reach the end.
  EXPECT_TRUE(EqualFold("task_id",
                        "ta\xC5\xBF"
                        "k_id"));
  EXPECT_TRUE(EqualFold("kind", "\xE2\x84\xAAind"));
  EXPECT_FALSE(EqualFold("method", "methods"));
}

TEST(ValidUTF8, ReplacesEachBadByte) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xfe
  // escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(IsValidUTF8("\xC0\x80"));  // overlong
}

TEST(StrCatAndJoin, Basics) {
  // '-' must pick the char overload; as an integer it would be appended as its code, 45.
  EXPECT_EQ(StrCat("a", 1, '-', std::string("b"), int64_t{-7}), "a1-b-7");
  EXPECT_EQ(JoinList({"eth0", "eth1"}), "[eth0 eth1]");
  EXPECT_EQ(JoinList({}), "[]");
}

}  // namespace
}  // namespace kestrovan
