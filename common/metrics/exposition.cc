#include "common/metrics/exposition.h"

#include <cmath>
#include <cstdint>

#include "common/base/text.h"

namespace kestrovan {
namespace {

// Replaces each byte of s that is not part of valid UTF-8 by U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok && n > 1) {
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      uint32_t cp = c & (0xff >> (n + 1));
      for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kLeast[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string Escaped(std::string_view s, bool quote) {
  std::string out;
  for (char c : ValidUTF8(s)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ExpositionValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts and times in seconds are whole numbers far below 2^53, exactly representable.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return FormatFloat(value);
}

// Appended piece by piece: g++ 12 at -O3 sees an overlap that cannot happen in a chain of
// string concatenations (-Wrestrict).
void Exposition::Family(std::string_view name, Type type, std::string_view help) {
  family_ = std::string(name);
  text_.append("# HELP ").append(family_).append(" ").append(Escaped(help, false)).append("\n");
  text_.append("# TYPE ").append(family_).append(type == Type::kCounter ? " counter\n"
                                                                        : " gauge\n");
}

void Exposition::Sample(double value, const Labels& labels) {
  text_.append(family_);
  if (!labels.empty()) {
    text_.push_back('{');
    for (size_t i = 0; i < labels.size(); i++) {
      if (i > 0) text_.push_back(',');
      text_.append(labels[i].first).append("=\"").append(Escaped(labels[i].second, true));
      text_.push_back('"');
    }
    text_.push_back('}');
  }
  text_.push_back(' ');
  text_.append(ExpositionValue(value)).push_back('\n');
}

}  // namespace kestrovan
