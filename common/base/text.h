// Text forms used in messages, logs and JSON.
//
//   Quote        a string in double quotes with backslash escapes ("%q")
//   EscapeText   text from outside escaped as Quote escapes it, without the quotes
//   EscapeUnprintable  only what is not printable escaped (what every log line gets)
//   FormatFloat  the plain text form of a double ("%v"): shortest digits, 1e+06 above 5 digits
//   FormatJSONNumber  a double as JSON writes it: plain from 1e-6 up to 1e21, else 1e-07 -> 1e-7
//   FormatDuration    a duration as 1s, 1m30s, 500ms
//   JoinList     the text form of a list, "[a b]"
//   TrimSpace    removes Unicode white space from both ends
//   StrCat       concatenates strings and integers
//
// All functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrovan {

std::string Quote(std::string_view s);
// Text from outside (a peer's close reason, an HTTP reason phrase, a hub's strings and error
// texts) made safe for a log line or a service manager datagram: escaped exactly as Quote escapes
// it, without the surrounding quotes and leaving double quotes as they are. Each invalid UTF-8
// byte becomes \xNN, every rune that is not printable its escape (\n, \x1b, \u202e, \U000e0001),
// and a backslash \\, so that a literal "\n" cannot pass for an escaped line feed. Printable text
// without a backslash comes back unchanged, byte for byte; the result is always valid UTF-8.
std::string EscapeText(std::string_view s);
// The same, except that backslashes are kept: what the log does to every line, so that no line
// holds a control character, an invisible format character or invalid UTF-8, whatever reached it.
std::string EscapeUnprintable(std::string_view s);
// Whether EscapeUnprintable leaves s as it is.
bool IsPrintable(std::string_view s);
std::string FormatFloat(double v);
std::string FormatJSONNumber(double v);  // caller must reject NaN and infinities first
std::string FormatDuration(std::chrono::nanoseconds d);
// A time in seconds since the Unix epoch as RFC 3339 in UTC: "2006-01-02T15:04:05Z".
std::string RFC3339(int64_t unix_seconds);
std::string JoinList(const std::vector<std::string>& items);

std::string_view TrimSpace(std::string_view s);
bool IsSpaceRune(char32_t r);

// Case mapping of the text to lower or upper case. ASCII letters are mapped; of the other
// characters only those whose mapping lands in ASCII are mapped (U+212A KELVIN SIGN to k,
// U+0130 to i; U+0131 to I, U+017F to S), every other byte is kept. Values that contain other
// non-ASCII letters never satisfy the ASCII patterns they are checked against afterwards.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Compares two keys the way JSON member names are matched when not identical: ASCII letters
// without regard to case, and U+212A matching k, U+017F matching s.
bool EqualFold(std::string_view a, std::string_view b);

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or U+FFFD with
// length 1 for an invalid byte (including surrogate encodings and overlong forms).
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);

namespace text_internal {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, char> &&
         !std::is_same_v<T, bool>) inline void Append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace text_internal

template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (text_internal::Append(out, args), ...);
  return out;
}

}  // namespace kestrovan
