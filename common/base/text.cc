/*
 * Turns strings, numbers, times and lists into text, and does the UTF-8 work beneath it.
 * DecodeRune is the base: the escaping, trimming, case mapping and validation loops step through a
 * string by the size it returns, which is at least 1 even for a bad byte, so they move forward.
 * Quote, EscapeText and EscapeUnprintable differ just in the two flags they hand to AppendEscaped.
 * The two float formatters share ShortestDigits and choose between a plain and an exponent layout
 * by different limits.
 */
#include "common/base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace kestrovan {
namespace {

struct RuneRange {
  char32_t lo, hi;
};
// IsPrintRune searches this table by halves, so the ranges must be in ascending order and must not
// overlap; both ends of a range belong to it.
constexpr RuneRange kPrintable[] = {
#include "common/base/isprint_table.inc"
};

bool IsPrintRune(char32_t r) {
  if (r == U' ') return true;
  // Finds the first range that starts above r. The one before it is the only range that can hold
  // r, and if there is none, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Shortest round-trip digits of |v| and the power of ten of the first digit.
struct Digits {
  // Holds no sign and no decimal point; the point belongs after the first digit. 1250000 is "125"
  // with exp 6.
  std::string digits;
  int exp;
};

// Works on the absolute value, so callers add the sign themselves. v must be finite, because the
// parsing below relies on finding an 'e' in the text.
Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // std::from_chars accepts a minus sign but no plus sign, so a '+' is stepped over: "e+06" is
  // read from the first 0, "e-05" from the '-'.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exp);
  return d;
}

// Places the point by exp alone. "12" with exp 3 is padded to "1200", "25" with exp 0 is split
// into "2.5", and "45" with exp -2 gets one zero after the point, "0.045".
std::string PlainLayout(const Digits& d) {
  std::string out;
  if (d.exp >= 0) {
    size_t int_len = static_cast<size_t>(d.exp) + 1;
    if (d.digits.size() <= int_len) {
      out = d.digits;
      out.append(int_len - d.digits.size(), '0');
    } else {
      out = d.digits.substr(0, int_len);
      out.push_back('.');
      out.append(d.digits.substr(int_len));
    }
  } else {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.digits);
  }
  return out;
}

// Writes the exponent's sign in both directions. With pad_exponent a one-digit exponent gets a
// leading zero, so 1e6 becomes "1e+06" and not "1e+6".
std::string ExpLayout(const Digits& d, bool pad_exponent) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits.substr(1));
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exp));
  if (pad_exponent && e.size() < 2) out.push_back('0');
  out.append(e);
  return out;
}

}  // namespace

// i must be less than s.size(), since the first byte is read without a check. The later bytes are
// read only after n shows that they exist.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // A real U+FFFD in the input decodes to the same rune, so callers must look at valid, not at the
  // rune, to tell the two apart.
  const DecodedRune bad{0xFFFD, 1, false};
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n = s.size() - i;
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which have
  // a one-byte form.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(b(i + 1))) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return bad;
    unsigned char c1 = b(i + 1);
    // The second byte carries the range checks. After E0 it starts at A0, or the value would be
    // below 0x800 and fit in two bytes; after ED it ends at 9F, since A0 would begin the
    // surrogates at U+D800.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(b(i + 2))) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3,
            true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return bad;
    unsigned char c1 = b(i + 1);
    // After F0 the second byte starts at 90, which gives U+10000, the first value that needs four
    // bytes; after F4 it ends at 8F, which keeps the value at or below U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(b(i + 2)) || !cont(b(i + 3))) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
            4, true};
  }
  // Reached by lead bytes 80 to C1 and F5 to FF, which cannot start a sequence.
  return bad;
}

// Surrogates and values above U+10FFFF are replaced first, so the output is valid UTF-8 for any r.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Appends the escape Quote uses for a rune that is not printed as it is.
void AppendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case U'\a':
      out += "\\a";
      break;
    case U'\b':
      out += "\\b";
      break;
    case U'\f':
      out += "\\f";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\v':
      out += "\\v";
      break;
    default:
      if (r < U' ' || r == 0x7F) {
        AppendHexEscape(out, 'x', r, 2);
      } else if (r < 0x10000) {
        AppendHexEscape(out, 'u', r, 4);
      } else {
        AppendHexEscape(out, 'U', r, 8);
      }
  }
}

// Appends s escaped as Quote escapes it, without the quotes: invalid bytes as \xNN, runes that are
// not printable in their escape form; a backslash and a double quote only when asked.
void AppendEscaped(std::string& out, std::string_view s, bool backslash, bool quote) {
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, the common case, goes through a byte at a time.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && !(c == '\\' && backslash) && !(c == '"' && quote)) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      // Uses the raw byte c, because d.rune is just U+FFFD here. Only this byte is consumed, so
      // the next one gets its own chance to start a rune.
      AppendHexEscape(out, 'x', c, 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.size;
    // A backslash or double quote gets this far only when its flag asked for escaping; otherwise
    // the ASCII path above has already copied it.
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    AppendRuneEscape(out, r);
  }
}

// Whether AppendEscaped would change s, backslashes aside.
bool AllPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid || !IsPrintRune(d.rune)) return false;
    i += d.size;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true, true);
  out.push_back('"');
  return out;
}

std::string EscapeText(std::string_view s) {
  // AllPrintable counts a backslash as printable, so it needs its own search; a double quote needs
  // none, because it is not escaped here.
  if (AllPrintable(s) && s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  AppendEscaped(out, s, true, false);
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  if (AllPrintable(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  AppendEscaped(out, s, false, false);
  return out;
}

bool IsPrintable(std::string_view s) { return AllPrintable(s); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits d = ShortestDigits(v);
  // The limits apply to the power of ten of the first digit: 123456 has exp 5 and stays plain, 1e6
  // has exp 6 and does not; 0.0001 stays plain, 0.00001 does not.
  std::string body = (d.exp < -4 || d.exp >= 6) ? ExpLayout(d, true) : PlainLayout(d);
  // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 gives "-0".
  return std::signbit(v) ? "-" + body : body;
}

std::string FormatJSONNumber(double v) {
  double a = std::fabs(v);
  Digits d = ShortestDigits(v);
  // Zero is below 1e-6 too, and without the a != 0 test it would come out as "0e+0".
  std::string body = (a != 0 && (a < 1e-6 || a >= 1e21)) ? ExpLayout(d, false) : PlainLayout(d);
  return std::signbit(v) ? "-" + body : body;
}

std::string RFC3339(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t ns = dur.count();
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in int64_t.
  uint64_t u =
      ns < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built back to front
  // Takes prec decimal digits off u, lowest first, skips trailing zeros, and leaves the whole part
  // in u for integer. For 1500 ms, frac(9) pushes "5." and leaves 1, so rev is "s5.1" and the
  // result "1.5s".
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) rev.push_back('.');
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) rev.push_back('0');
    while (v > 0) {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    if (u < 1000) {
      rev = "sn";
      frac(0);
    } else if (u < 1000000) {
      rev = "s\xB5\xC2";  // "µs" reversed byte-wise
      frac(3);
    } else {
      rev = "sm";
      frac(6);
    }
    integer(u);
  } else {
    rev = "s";
    frac(9);
    integer(u % 60);
    u /= 60;
    // Larger units appear only when they are not zero, but smaller ones are then kept: 3600 s
    // gives "1h0m0s". Hours are the largest unit and have no upper limit.
    if (u > 0) {
      rev.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        integer(u);
      }
    }
  }
  if (ns < 0) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s, so it is valid only as long as the text behind s. An invalid byte
// ends the trimming on its side.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last rune in s[start, end).
    size_t p = end - 1;
    if (static_cast<unsigned char>(s[p]) >= 0x80) {
      // A rune has at most four bytes, so the step back stops there, and it does not go below
      // start.
      size_t lim = end >= start + 4 ? end - 4 : start;
      while (p > lim && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
    }
    DecodedRune d = DecodeRune(s.substr(0, end), p);
    // The rune must end exactly at end. In C2 A0 80 the step back reaches C2, but that rune is two
    // bytes long, so the stray 80 stops the trimming.
    if (!d.valid || p + d.size != end || !IsSpaceRune(d.rune)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // The output can be shorter than the input: this rune has three bytes and becomes one.
    if (d.valid && d.rune == 0x212A) {
      out.push_back('k');
    } else if (d.valid && d.rune == 0x130) {
      out.push_back('i');
    } else if (d.size == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      // Invalid bytes also have size 1, but they lie outside A to Z and are copied as they are.
      out.push_back(static_cast<char>(s[i] - 'A' + 'a'));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.valid && d.rune == 0x131) {
      out.push_back('I');
    } else if (d.valid && d.rune == 0x17F) {
      out.push_back('S');
    } else if (d.size == 1 && s[i] >= 'a' && s[i] <= 'z') {
      out.push_back(static_cast<char>(s[i] - 'a' + 'A'));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Each string has its own index because equal runes may differ in length: k is one byte, U+212A
// three.
bool EqualFold(std::string_view a, std::string_view b) {
  auto fold = [](char32_t r) -> char32_t {
    if (r >= U'A' && r <= U'Z') return r - U'A' + U'a';
    if (r == 0x212A) return U'k';
    if (r == 0x17F) return U's';
    return r;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i);
    DecodedRune y = DecodeRune(b, j);
    if (fold(x.rune) != fold(y.rune)) return false;
    i += x.size;
    j += y.size;
  }
  // Both strings must be used up, or "method" would match "methods".
  return i == a.size() && j == b.size();
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      // The bytes of U+FFFD in UTF-8; one bad byte grows to three, so the result can outgrow the
      // reserved space.
      out.append("\xEF\xBF\xBD");
    }
    i += d.size;
  }
  return out;
}

}  // namespace kestrovan
