// Lexical path cleaning and glob matching, as the file reads of custom commands use them to
// decide which paths are allowed. The decision itself ends in a file-system access for every
// allowed path, so it is checked through the properties it rests on:
//   - CleanPath is idempotent, never adds a ".." element, and leaves none in a rooted path;
//   - its result has single separators, no "." elements and no trailing separator;
//   - GlobMatch never fails on any pattern; "*" and "?" never match a separator, and an escaped
//     name matches exactly itself.
// The input is a glob pattern and a path separated by the first NUL byte.
#include <algorithm>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

size_t DotDots(std::string_view p) {
  std::vector<std::string_view> e = Elements(p);
  return static_cast<size_t>(std::count(e.begin(), e.end(), ".."));
}

void CheckClean(std::string_view p) {
  const std::string c = CleanPath(p);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK_MSG(CleanPath(c) == c, c);
  const bool rooted = !p.empty() && p[0] == '/';
  FUZZ_CHECK((c[0] == '/') == rooted);
  FUZZ_CHECK(DotDots(c) <= DotDots(p));
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(c == "/" || c.back() != '/');
  std::vector<std::string_view> elems = Elements(c);
  bool leading = true;
  for (std::string_view e : elems) {
    FUZZ_CHECK(e != "." || c == ".");
    if (e == "..") {
      // ".." survives only at the start of a relative path.
      FUZZ_CHECK_MSG(!rooted && leading, c);
    } else {
      leading = false;
    }
  }
}

// The pattern that matches exactly name: every special character escaped.
std::string Escape(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void CheckGlob(std::string_view pattern, std::string_view name) {
  bool bad = false;
  bool matched = GlobMatch(pattern, name, &bad);
  FUZZ_CHECK(!(bad && matched));
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    FUZZ_CHECK(matched == (pattern == name));
  }
  // Without classes and escapes, only "/" matches "/".
  if (matched && pattern.find_first_of("[\\") == std::string_view::npos) {
    FUZZ_CHECK(std::count(pattern.begin(), pattern.end(), '/') ==
               std::count(name.begin(), name.end(), '/'));
  }
  bool bad_escaped = false;
  FUZZ_CHECK_MSG(GlobMatch(Escape(name), name, &bad_escaped) && !bad_escaped, Escape(name));
  FUZZ_CHECK(GlobMatch("*", name) == (name.find('/') == std::string_view::npos));
}

}  // namespace

int FuzzPaths(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  const size_t nul = text.find('\0');
  const std::string_view pattern = text.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  CheckClean(pattern);
  CheckClean(name);
  CheckGlob(pattern, name);
  CheckGlob(CleanPath(pattern), CleanPath(name));
  return 0;
}

}  // namespace kestrovan::fuzz
