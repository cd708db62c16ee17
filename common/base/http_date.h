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
// The time an HTTP date names; empty when the text is none of the three forms (white space
// around it is allowed).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace kestrovan
