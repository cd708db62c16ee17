/*
 * Runs one host program to its end and turns the text it prints into numbers and fields for the
 * probes. A run goes from runToolWithTimeout, which sets the deadline, to runTool, which resolves
 * the program, starts it and folds start errors and bad exits into one ToolRun. The readers below
 * work on text alone: parseFloat handles the sign and the special words and leaves the digits to
 * parseUnsignedFloat. The splitters return views into their input, so that text must outlive the
 * result.
 */
#include "agent/client/jobs/probe_run.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "common/base/text.h"
#include "common/platform/process.h"

namespace kestrovan {

ToolRun runTool(const Context& scope, const ToolCommand& cmd) {
  ToolRun run;
  std::string path = cmd.path;
  if (path.empty()) {
    Expected<std::string> found = LookPath(cmd.name);
    if (!found.ok()) {
      run.failure = found.error();
      return run;
    }
    path = std::move(found).value();
  }
  ChildSpec launch;
  launch.path = std::move(path);
  launch.argv.reserve(cmd.args.size() + 1);
  // argv[0] stays the plain name even when path was already resolved, so the child sees "snmpget"
  // and not a full path.
  launch.argv.push_back(cmd.name);
  launch.argv.insert(launch.argv.end(), cmd.args.begin(), cmd.args.end());
  launch.extra_env = cmd.extra_env;
  launch.combined_output = true;
  Expected<ChildResult> child = RunChild(scope, launch);
  if (!child.ok()) {
    run.failure = child.error();
    return run;
  }
  // Taken before the status check, so a failed run still carries what the tool printed and the
  // caller can quote it in its error.
  run.output = std::move(child->out);
  // A child that exits by itself with status 2 gets kOther even if the deadline has passed
  // meanwhile.
  if (!child->success()) {
    // A child ended by a signal while the scope is done was killed for the scope's sake.
    ErrorKind kind = !child->exited && scope.Done() ? scope.Err().kind() : ErrorKind::kOther;
    run.failure = Error(kind, child->StatusText());
  }
  return run;
}

ToolRun runToolWithTimeout(const Context& ctx, int64_t timeout_seconds, const ToolCommand& cmd) {
  auto [scope, release] = Context::WithTimeout(ctx, std::chrono::seconds(timeout_seconds));
  ToolRun run = runTool(scope, cmd);
  // Released only after runTool has read scope.Err(), so letting go of the scope cannot change the
  // error kind of the run.
  release();
  return run;
}

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  std::string_view digits = s;
  // Just one sign comes off: "+-5" leaves "-5", whose minus then fails the digit check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign; the minus is kept so that the most
  // negative value reads.
  std::string_view number = !s.empty() && s[0] == '-' ? s : digits;
  int64_t v = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), v);
  // 9223372036854775808 consists of digits only and is consumed whole, so it is ec that refuses
  // it.
  if (res.ec != std::errc() || res.ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// Reads an unsigned number (no sign, no special value) as a whole: digits with an optional point
// and exponent, or "0x" hexadecimal digits with a mandatory binary exponent.
std::optional<double> parseUnsignedFloat(std::string_view s) {
  std::string_view body = s;
  std::chars_format format = std::chars_format::general;
  // The length check leaves a bare "0x" to the decimal branch, where reading stops at the x and
  // the text is refused.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    if (body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    format = std::chars_format::hex;
  }
  // from_chars would also take a sign, "inf" and "nan" here.
  if (body.empty()) return std::nullopt;
  unsigned char lead = static_cast<unsigned char>(body[0]);
  bool digit = format == std::chars_format::hex ? std::isxdigit(lead) : std::isdigit(lead);
  if (lead != '.' && !digit) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, format);
  // Checked before the range error, because ptr marks the end of the number even when its value
  // does not fit: "1e400ms" already fails here.
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is no number; too small reads as (nearly) zero.
    double approx = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(approx)) return std::nullopt;
    return approx;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> parseFloat(std::string_view s) {
  // Tested before the sign is taken off, so "+nan" falls through to parseUnsignedFloat and is
  // refused at its first letter.
  if (EqualsIgnoreCase(s, "nan")) return std::nan("");
  double sign = 1;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return sign * HUGE_VAL;
  }
  std::optional<double> v = parseUnsignedFloat(body);
  if (!v) return std::nullopt;
  return sign * *v;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means that no field is open; otherwise start is the byte where the current field began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // A byte that does not decode counts as field text, so "c\xff" stays one field.
    bool space = r.valid && IsSpaceRune(r.rune);
    if (space && start != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // With "a,,b," and "," the loop yields "a", "" and "b" and leaves start at 5, the end of s; the
  // piece after the loop is then "".
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    pieces.push_back(s.substr(start, at - start));
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // Text joined by a removal is not searched again: taking "ab" out of "aabb" leaves "ab".
  for (size_t at; (at = s.find(what, start)) != std::string_view::npos; start = at + what.size()) {
    out.append(s.substr(start, at - start));
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace kestrovan
