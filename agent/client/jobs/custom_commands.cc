#include "agent/client/jobs/custom_commands.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan {
namespace {

constexpr char kTruncatedMarker[] = "\n...[truncated]";
// Longest deadline honoured: a century. Larger settings are taken as this, so that the deadline
// never overflows the clock.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

json::Value Object() {
  json::Value v;
  v.kind = json::Kind::kObject;
  return v;
}

Expected<ParamMap> DecodeParams(std::string_view raw) {
  ParamMap out;
  if (raw.empty() || raw == "null") return out;
  Status st = json::DecodeText(raw, [&](json::Reader& r) -> Status {
    json::Kind k = r.Peek();
    if (k == json::Kind::kNull) {
      r.ReadNull();
      return Status::Ok();
    }
    if (k != json::Kind::kObject) {
      r.ReadRaw();
      return json::ValueTypeError(json::KindName(k), "map[string]interface {}");
    }
    r.BeginObject();
    std::string key;
    while (r.NextMember(&key)) {
      Expected<json::Value> v = r.ReadValue();
      if (!v.ok()) return v.error();
      out.insert_or_assign(key, std::move(v).value());
    }
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// File reads

// Whether the cleaned path is allowed by one of the entries: as a glob pattern matching the whole
// path, or as a leading part of it that ends at a separator.
bool PathAllowed(const std::string& path, const std::vector<std::string>& allowed) {
  for (const std::string& raw : allowed) {
    std::string entry = CleanPath(raw);
    if (GlobMatch(entry, path)) return true;
    if (path.compare(0, entry.size(), entry) == 0 &&
        (path.size() == entry.size() || path[entry.size()] == '/' || entry.back() == '/')) {
      return true;
    }
  }
  return false;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Error NotRegular(const std::string& path, bool is_dir) {
  if (is_dir)
    return Error(ErrorKind::kInvalid, "path " + Quote(path) + " is a directory, not a file");
  return Error(ErrorKind::kInvalid, "path " + Quote(path) + " is not a regular file");
}

// ---------------------------------------------------------------------------------------------
// Programs

// The compiler's complaint about a pattern, in the words operators know from the hub's own
// pattern engine: "error parsing regexp: missing closing ): `a(b`".
std::string RegexErrorText(const RE2& re) {
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case RE2::ErrorPatternTooLarge:
      what = "expression too large";
      break;
    default:
      return "error parsing regexp: " + re.error();
  }
  return StrCat("error parsing regexp: ", what, ": `", re.error_arg(), "`");
}

Error BadPattern(const std::string& param, const RE2& re) {
  return Error(ErrorKind::kInvalid, StrCat("invalid regex rule in config for parameter ",
                                           Quote(param), ": ", RegexErrorText(re)));
}

Status CheckParamRules(const std::string& name, const ParamMap& params,
                       const std::map<std::string, ParamRule>& rules) {
  for (const auto& [param, rule] : rules) {
    auto it = params.find(param);
    if (it == params.end() || it->second.is_null()) {
      if (rule.Required) {
        return Error(ErrorKind::kInvalid, StrCat("missing required parameter ", Quote(param),
                                                 " for command ", Quote(name)));
      }
      continue;
    }
    std::string text = json::TextForm(it->second);
    if (!rule.AllowedValues.empty() &&
        std::find(rule.AllowedValues.begin(), rule.AllowedValues.end(), text) ==
            rule.AllowedValues.end()) {
      return Error(ErrorKind::kInvalid,
                   StrCat("invalid value ", Quote(text), " for parameter ", Quote(param),
                          " (allowed values: ", JoinList(rule.AllowedValues), ")"));
    }
    if (rule.Regex.empty()) continue;
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(rule.Regex, options);
    if (!re.ok()) return BadPattern(param, re);
    // Bytes that are not UTF-8 take part in the match as U+FFFD.
    bool found =
        IsValidUTF8(text) ? RE2::PartialMatch(text, re) : RE2::PartialMatch(ToValidUTF8(text), re);
    if (!found) {
      return Error(ErrorKind::kInvalid,
                   StrCat("parameter ", Quote(param), " value ", Quote(text),
                          " fails security validation regex ", Quote(rule.Regex)));
    }
  }
  return Status::Ok();
}

// "$name" as a whole template is the parameter's text, dropped when absent or null; any other
// template is passed as it is.
std::vector<std::string> BuildArgs(const ParamMap& params,
                                   const std::vector<std::string>& templates) {
  std::vector<std::string> args;
  for (const std::string& t : templates) {
    if (t.empty() || t[0] != '$') {
      args.push_back(t);
      continue;
    }
    auto it = params.find(t.substr(1));
    if (it != params.end() && !it->second.is_null()) args.push_back(json::TextForm(it->second));
  }
  return args;
}

// A configured limit in bytes as a buffer size. A 32-bit size_t cannot hold every int64 limit:
// one past what the address space holds is no limit at all, never a smaller one.
size_t ByteLimit(int64_t limit) {
  return static_cast<uint64_t>(limit) > std::numeric_limits<size_t>::max()
             ? std::numeric_limits<size_t>::max()
             : static_cast<size_t>(limit);
}

// A stream that went beyond the limit: what was kept, then the marker.
std::string MarkTruncated(std::string s, bool truncated) {
  if (truncated) s += kTruncatedMarker;
  return s;
}

}  // namespace

Expected<JobResult> executeCustomCommand(const Context& ctx, const std::string& name,
                                         std::string_view params, const CustomCommandConfig& def) {
  Expected<ParamMap> map = DecodeParams(params);
  if (!map.ok()) {
    return map.error().Wrap("invalid parameters JSON for custom command " + Quote(name));
  }
  Expected<json::Value> result = def.Type == "file_read"
                                     ? executeFileRead(*map, def)
                                     : executeCustomBinary(ctx, name, *map, def);
  if (!result.ok()) return result.error();
  return JobResult(std::make_shared<json::ValueResult>(std::move(result).value()));
}

Expected<json::Value> executeFileRead(const ParamMap& params, const CustomCommandConfig& def) {
  std::string requested;
  for (const char* key : {"path", "file"}) {
    auto it = params.find(key);
    if (it != params.end() && it->second.kind == json::Kind::kString &&
        !it->second.string.empty()) {
      requested = it->second.string;
      break;
    }
  }
  if (requested.empty()) {
    return Error(ErrorKind::kInvalid, "missing required parameter 'path' or 'file'");
  }
  if (def.AllowedPaths.empty()) {
    return Error(ErrorKind::kInvalid, "no allowed_paths configured for this file_read command");
  }
  std::string path = CleanPath(requested);
  if (!PathAllowed(path, def.AllowedPaths)) {
    return Error(ErrorKind::kInvalid,
                 "access to file " + Quote(path) + " is forbidden by configuration");
  }
  Expected<FileInfo> info = Stat(path);
  if (!info.ok()) return info.error().Wrap("failed to access file " + Quote(path));
  if (!info->is_regular) return NotRegular(path, info->is_dir);

  // Non-blocking, so that a file replaced by a named pipe since it was examined cannot hold the
  // open, and so that no read waits for data that is not there (kernel files such as
  // /proc/kmsg wait for ever): what is available is the content. What was opened is examined
  // again before anything is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", path, errno).Wrap("failed to open file " + Quote(path));
  FdCloser closer(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return Error::Sys("stat", path, errno).Wrap("failed to access file " + Quote(path));
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(path, S_ISDIR(st.st_mode));

  int64_t limit = def.MaxBytes > 0 ? def.MaxBytes : kDefaultFileReadMaxBytes;
  std::string content;
  Status read = ReadAvailable(fd, ByteLimit(limit), path, &content);
  if (!read.ok()) return read.error().Wrap("failed to read file " + Quote(path));

  json::Value result = Object();
  int64_t read_bytes = static_cast<int64_t>(content.size());
  result.object["path"] = json::Value::String(path);
  result.object["size_bytes"] = json::Value::Number(static_cast<double>(info->size));
  result.object["read_bytes"] = json::Value::Number(static_cast<double>(read_bytes));
  result.object["truncated"] = json::Value::Bool(read_bytes < info->size);
  result.object["content"] = json::Value::String(std::move(content));
  return result;
}

Expected<json::Value> executeCustomBinary(const Context& ctx, const std::string& name,
                                          const ParamMap& params, const CustomCommandConfig& def) {
  if (def.Executable.empty()) {
    return Error(ErrorKind::kInvalid,
                 "no executable path configured for custom command " + Quote(name));
  }
  if (Status st = CheckParamRules(name, params, def.ParamRules); !st.ok()) return st.error();
  std::vector<std::string> args = BuildArgs(params, def.Args);

  auto failed = [&](const Error& e) {
    return e.Wrap(StrCat("failed to execute command ", Quote(name), " (", def.Executable, ")"));
  };
  int64_t timeout = def.TimeoutSeconds > 0 ? def.TimeoutSeconds : kDefaultCustomTimeoutSeconds;
  ChildSpec child;
  // Counted from the program's start, so that a run killed by it reports at least this long.
  child.timeout = std::chrono::seconds(std::min(timeout, kMaxTimeoutSeconds));
  child.path = def.Executable;
  if (def.Executable.find('/') == std::string::npos) {
    // Looked up in the agent's own search path; a PATH among def.Env does not take part.
    Expected<std::string> found = LookPath(def.Executable);
    if (!found.ok()) return failed(found.error());
    child.path = *found;
  }
  child.argv.push_back(def.Executable);
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.extra_env = def.Env;
  child.combined_output = false;
  int64_t limit = def.MaxBytes > 0 ? def.MaxBytes : kDefaultCustomOutputMaxBytes;
  child.max_output = ByteLimit(limit);

  Expected<ChildResult> run = RunChild(ctx, child);
  if (!run.ok()) return failed(run.error());

  json::Value arg_list;
  arg_list.kind = json::Kind::kArray;
  for (std::string& a : args) arg_list.array.push_back(json::Value::String(std::move(a)));
  json::Value result = Object();
  result.object["executable"] = json::Value::String(def.Executable);
  result.object["args"] = std::move(arg_list);
  result.object["exit_code"] = json::Value::Number(run->exited ? run->exit_status : -1);
  result.object["duration_ms"] = json::Value::Number(static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(run->elapsed).count()));
  result.object["stdout"] =
      json::Value::String(MarkTruncated(std::move(run->out), run->out_truncated));
  result.object["stderr"] =
      json::Value::String(MarkTruncated(std::move(run->err), run->err_truncated));
  return result;
}

std::vector<Error> BrokenCustomCommandPatterns(const CustomCommands& commands) {
  std::vector<Error> broken;
  for (const auto& [name, def] : commands) {
    for (const auto& [param, rule] : def.ParamRules) {
      if (rule.Regex.empty()) continue;
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(rule.Regex, options);
      if (!re.ok()) broken.push_back(BadPattern(param, re).Wrap("custom command " + Quote(name)));
    }
  }
  return broken;
}

}  // namespace kestrovan
