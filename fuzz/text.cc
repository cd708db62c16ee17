// Text forms: Quote (read back by an unquoting of its escapes), FormatFloat and FormatJSONNumber
// (read back to the same double), FormatDuration, TrimSpace, ToValidUTF8, json::TextForm; and
// the hub's Date and Retry-After headers (ParseHTTPDate read back from FormatHTTPDate,
// ParseRetryAfter within its bounds).
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent/client/link/backoff.h"
#include "common/base/http_date.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// Accepts lower-case digits only, so "1f" gives 1 * 16 + 15 = 31 and "1F" is refused. Callers pass
// at most 8 digits, which just fill the 32 bits.
std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads back a quoted string as Quote writes it: printable text kept, backslash escapes.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test also refuses a lone quote, which would otherwise count as both the opening and
  // the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    // An escaped quote is consumed together with its backslash below, so one met here was left
    // unescaped.
    if (c == '"') return std::nullopt;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
    // non-ASCII text would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    size_t width = 0;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
        width = 2;
        break;
      case 'u':
        width = 4;
        break;
      case 'U':
        width = 8;
        break;
      default:
        return std::nullopt;
    }
    // Steps over the backslash and the letter; for x, u and U the digits start here.
    i += 2;
    if (width == 0) continue;
    if (i + width > q.size()) return std::nullopt;
    std::optional<uint32_t> v = Hex(q.substr(i, width));
    if (!v) return std::nullopt;
    i += width;
    // The digits after x are one raw byte, so \xff restores a byte that is not valid UTF-8 by
    // itself. The digits after u and U are a code point.
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      AppendRune(out, static_cast<char32_t>(*v));
    }
  }
  return out;
}

// Compares bits because == treats 0.0 and -0.0 as equal, and the sign of zero has to survive the
// round trip.
bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckNumber(double d) {
  const std::string text = FormatFloat(d);
  // Stands before the special cases, so both forms must agree on NaN and the infinities as well.
  FUZZ_CHECK(json::TextForm(json::Value::Number(d)) == text);
  if (std::isnan(d)) {
    FUZZ_CHECK(text == "NaN");
    return;
  }
  // Infinities, like NaN, return before the JSON checks because JSON has no number for them.
  if (std::isinf(d)) {
    FUZZ_CHECK(text == (d > 0 ? "+Inf" : "-Inf"));
    return;
  }
  FUZZ_CHECK_MSG(SameDouble(std::strtod(text.c_str(), nullptr), d), text);
  const std::string number = FormatJSONNumber(d);
  FUZZ_CHECK_MSG(SameDouble(std::strtod(number.c_str(), nullptr), d), number);
  Expected<json::Value> v = json::Parse(number);
  FUZZ_CHECK_MSG(v.ok() && v->kind == json::Kind::kNumber && SameDouble(v->number, d), number);
}

}  // namespace

int FuzzText(const uint8_t* data, size_t size) {
  const std::string_view s = AsText(data, size);

  const std::string quoted = Quote(s);
  // The input can be any bytes, so those that are not valid UTF-8 must have been escaped.
  FUZZ_CHECK(IsValidUTF8(quoted));
  std::optional<std::string> unquoted = Unquote(quoted);
  FUZZ_CHECK_MSG(unquoted.has_value() && *unquoted == s, quoted);

  const std::string valid = ToValidUTF8(s);
  FUZZ_CHECK(IsValidUTF8(valid));
  FUZZ_CHECK(ToValidUTF8(valid) == valid);
  // Works both ways: valid text comes back unchanged, and invalid text must be altered.
  FUZZ_CHECK(IsValidUTF8(s) == (valid == s));

  std::string_view trimmed = TrimSpace(s);
  // The result has to be a view into s, even when nothing is left after trimming.
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  FUZZ_CHECK(TrimSpace(trimmed) == trimmed);

  FUZZ_CHECK(json::TextForm(json::Value::String(std::string(s))) == s);
  (void)ToLower(s);
  (void)ToUpper(s);
  FUZZ_CHECK(EqualFold(s, s));

  if (std::optional<int64_t> date = ParseHTTPDate(s)) {
    // Compares times, not texts, since the input may write the date differently. A failed second
    // parse gives nullopt and breaks the check.
    FUZZ_CHECK_MSG(ParseHTTPDate(FormatHTTPDate(*date)) == date, FormatHTTPDate(*date));
  }
  // The second argument is a constant, so a kept input gives the same result on every replay.
  if (std::optional<Clock::duration> delay = ParseRetryAfter(s, 1765789200.5)) {
    FUZZ_CHECK(*delay >= Clock::duration::zero() && *delay <= kLongestRetryAfter);
  }

  if (size >= sizeof(double)) {
    double d;
    // Copied with memcpy because data need not be aligned for a double. The same leading bytes
    // serve again below as an integer.
    std::memcpy(&d, data, sizeof d);
    CheckNumber(d);
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    std::string dur = FormatDuration(std::chrono::nanoseconds(ns));
    FUZZ_CHECK(!dur.empty() && dur.back() == 's');
    // A four-digit year gives 29 characters; arbitrary 64-bit values can lead to longer years, so
    // this is a minimum.
    FUZZ_CHECK(FormatHTTPDate(ns).size() >= 29);
  }
  // Decimal texts as numbers.
  if (size > 0 && size < 64) {
    char* end = nullptr;
    // strtod needs a terminating NUL, which the view does not promise. Text that is no number
    // gives 0, and "1e999" gives infinity, so CheckNumber sees those cases too.
    std::string copy(s);
    double d = std::strtod(copy.c_str(), &end);
    CheckNumber(d);
  }
  return 0;
}

}  // namespace kestrovan::fuzz
