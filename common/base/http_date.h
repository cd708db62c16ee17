// HTTP dates (the Date and Retry-After headers): the preferred form, "Sun, 06 Nov 1994 08:49:37
// GMT", is written; it and the two older forms that HTTP/1.1 still asks recipients to accept,
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994", are read.
//
// Times are whole seconds since the Unix epoch, in 64 bits on every architecture. The functions
// are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan {

std::string FormatHTTPDate(int64_t unix_seconds);

// The dates a clock that tells the time can show: from 1970 to the end of 2200. A Date header
// outside them tells nothing of the sender's clock (a clock gone wrong, a broken header), and
// the difference of two dates within them fits a count of nanoseconds in 64 bits.
constexpr int64_t kClockDatesEnd = 7289654400;  // 2201-01-01 00:00:00 UTC
constexpr bool IsClockDate(int64_t unix_seconds) {
  return unix_seconds >= 0 && unix_seconds < kClockDatesEnd;
}
// The time an HTTP date names; empty when the text is none of the three forms (white space
// around it is allowed).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace kestrovan
