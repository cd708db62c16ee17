/*
 * Runs snmpget or snmpwalk for a probe and reads the printed bindings into entries. The executors
 * decode and validate raw parameters through executeProbe and then meet the direct run functions
 * in RunSNMPTool. There SplitSecrets moves community and pass phrases from the arguments into
 * configuration text, PrivateConfDir writes that text to a temporary folder, and SNMPCONFPATH
 * points the tool to it. The folder has to exist for as long as the tool runs and is removed
 * before the result is looked at. Output of a successful run goes to parseSNMPWalkOutput.
 */
#include "agent/client/jobs/probes.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "agent/client/jobs/probe_run.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan {
namespace snmp_internal {
namespace {

// The configuration directive that carries the value of each secret-bearing option.
std::string_view SecretDirective(std::string_view option) {
  // The match is exact and case counts: "-a" and "-x" get the empty view, which tells SplitSecrets
  // to leave them on the command line.
  if (option == "-c") return "defCommunity";
  if (option == "-A") return "defAuthPassphrase";
  if (option == "-X") return "defPrivPassphrase";
  return {};
}

// A configuration value in double quotes, so that it is read verbatim: blanks and a leading quote
// survive, and a backslash or a double quote inside it is escaped.
std::string ConfQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The value a\b"c becomes "a\\b\"c" with its outer quotes.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Expected<SecretSplit> SplitSecrets(const std::vector<std::string>& args) {
  SecretSplit out;
  // With fewer than two arguments this is 0: the loop does not run and everything is copied at the
  // end.
  size_t options_end = args.size() >= 2 ? args.size() - 2 : 0;  // target and OID follow
  // Steps over option and value together, so a value that looks like an option, such as a user
  // named "-c", is not taken for one. For "-v 2c -c public -t 5 h .1.3" options_end is 6, and only
  // the pair at i = 2 goes to conf.
  for (size_t i = 0; i < options_end; i += 2) {
    const std::string& option = args[i];
    std::string_view directive = SecretDirective(option);
    // An option in the last place before the target has no value to move and is passed on
    // unchanged.
    if (directive.empty() || i + 1 >= options_end) {
      out.args.push_back(option);
      if (i + 1 < options_end) out.args.push_back(args[i + 1]);
      continue;
    }
    const std::string& value = args[i + 1];
    // The length 3 is spelled out because the literal would otherwise end at its NUL. A line break
    // inside the value would end the directive and start another line.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return Error(ErrorKind::kInvalid,
                   StrCat("the value of ", option, " cannot be written to a configuration line"));
    }
    out.conf += StrCat(directive, " ", ConfQuote(value), "\n");
  }
  out.args.insert(out.args.end(), args.begin() + static_cast<ptrdiff_t>(options_end), args.end());
  return out;
}

std::string DefaultConfPath() {
  std::string path = "/etc/snmp:/usr/share/snmp";
#if defined(__x86_64__)
  // This folder depends on the architecture of the build, so it matches the tools only when they
  // are built for the same one.
  path += ":/usr/lib/x86_64-linux-gnu/snmp";
#elif defined(__aarch64__)
  path += ":/usr/lib/aarch64-linux-gnu/snmp";
#endif
  // The tools leave the user's folder out when HOME is not set.
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    path += StrCat(":", home, "/.snmp");
  }
  return path;
}

}  // namespace snmp_internal

namespace {

// A private folder holding one snmp.conf with a run's secrets; removed when the object goes.
class PrivateConfDir {
 public:
  static Expected<std::unique_ptr<PrivateConfDir>> Create(std::string_view conf) {
    Expected<std::string> dir = MakeTempDir("kestrovan-satellite-snmp-*");
    if (!dir.ok()) return dir.error();
    // From here on the folder has an owner, so the error returns below remove it again. The
    // constructor is private, which rules out make_unique.
    auto owner = std::unique_ptr<PrivateConfDir>(new PrivateConfDir(std::move(*dir)));
    // The folder is one element of a colon-separated search path.
    if (owner->dir_.find(':') != std::string::npos) {
      return Error(ErrorKind::kInvalid,
                   "temporary folder " + Quote(owner->dir_) + " holds a colon");
    }
    Status st = WriteFileTruncate(owner->dir_ + "/snmp.conf", conf, 0600);
    if (!st.ok()) return st.error();
    return owner;
  }
  // A destructor has no way to return an error, so the status is dropped.
  ~PrivateConfDir() { (void)RemoveAll(dir_); }
  // A copy would remove the folder while the other object still relies on it.
  PrivateConfDir(const PrivateConfDir&) = delete;
  PrivateConfDir& operator=(const PrivateConfDir&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  explicit PrivateConfDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

Expected<SNMPWalkResult> RunSNMPTool(const Context& ctx, const SNMPParams& params,
                                     const std::string& tool) {
  // Looked up first, so that a missing tool is reported before any secret is written to disk.
  Expected<std::string> path = LookPath(tool);
  if (!path.ok()) return Error(ErrorKind::kNotFound, tool + " command not found in PATH");

  Expected<snmp_internal::SecretSplit> split = snmp_internal::SplitSecrets(params.BuildCLIArgs());
  if (!split.ok()) return split.error();
  Expected<std::unique_ptr<PrivateConfDir>> conf = PrivateConfDir::Create(split->conf);
  if (!conf.ok()) return conf.error().Wrap("failed to prepare the " + tool + " configuration");

  // Setting SNMPCONFPATH replaces the tool's built-in search path, so the usual folders have to be
  // listed again or the host's own settings would be lost. An empty variable counts as unset.
  const char* inherited = std::getenv("SNMPCONFPATH");
  std::string search_path = inherited != nullptr && *inherited != '\0'
                                ? std::string(inherited)
                                : snmp_internal::DefaultConfPath();
  ToolCommand cmd;
  cmd.name = tool;
  // With path filled in, runTool does not search PATH a second time.
  cmd.path = std::move(*path);
  cmd.args = std::move(split->args);
  // Later folders win, so the run's own secrets override any default of the host or the user.
  cmd.extra_env.push_back(StrCat("SNMPCONFPATH=", search_path, ":", (*conf)->dir()));

  ToolRun run = runToolWithTimeout(ctx, params.Timeout, cmd);
  // This resets the unique_ptr inside the Expected, which runs the destructor. It stands before
  // the check of run, so success, failure and timeout all pass through it.
  conf->reset();  // the secrets are gone before anything else happens
  if (!run.ok()) {
    // The kind is carried over, so a caller can still tell a timeout or a cancellation from a
    // plain failure.
    return Error(run.failure->kind(), StrCat(tool, " failed (exit status ", run.FailureText(),
                                             ", output: ", Quote(run.output), ")"));
  }
  return parseSNMPWalkOutput(params.Target, params.OID, run.output);
}

Expected<JobResult> ExecuteSNMP(const Context& ctx, std::string_view raw, const std::string& tool) {
  // The lambda may capture by reference because executeProbe calls it before returning.
  return executeProbe<SNMPParams>(
      raw, DecodeSNMPParams, tool + " execution failed",
      [&](const SNMPParams& params) { return RunSNMPTool(ctx, params, tool); });
}

}  // namespace

Expected<JobResult> executeSNMPGet(const Context& ctx, std::string_view params) {
  return ExecuteSNMP(ctx, params, "snmpget");
}

Expected<JobResult> executeSNMPWalk(const Context& ctx, std::string_view params) {
  return ExecuteSNMP(ctx, params, "snmpwalk");
}

// Uses params as they are: unlike the executors, this path does not call Validate, so the caller
// has to.
Expected<SNMPWalkResult> runSNMPGetCommand(const Context& ctx, const SNMPParams& params) {
  return RunSNMPTool(ctx, params, "snmpget");
}

Expected<SNMPWalkResult> runSNMPWalkCommand(const Context& ctx, const SNMPParams& params) {
  return RunSNMPTool(ctx, params, "snmpwalk");
}

SNMPWalkResult parseSNMPWalkOutput(std::string_view target, std::string_view oid,
                                   std::string_view output) {
  SNMPWalkResult result;
  result.Target = std::string(target);
  result.OID = std::string(oid);
  result.RawOutput = std::string(output);
  size_t start = 0;
  // "<=" lets an empty last line through, which is then skipped; start becomes size + 1 after it
  // and ends the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    // Moved on before the checks, so that a skipped line cannot be read again.
    start = end + 1;
    // The first "=" divides the line: ".1.3 = STRING: a=b: c" gives the OID ".1.3" and leaves
    // "STRING: a=b: c".
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    SNMPWalkEntry entry;
    entry.OID = std::string(TrimSpace(line.substr(0, eq)));
    std::string_view rest = TrimSpace(line.substr(eq + 1));
    // Again the first colon counts, so the rest above becomes type "STRING" and value "a=b: c".
    // Notices such as "No Such Object available..." have no colon and are kept whole as the value.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      entry.Type = "UNKNOWN";
      entry.Value = std::string(rest);
    } else {
      entry.Type = std::string(TrimSpace(rest.substr(0, colon)));
      entry.Value = std::string(TrimSpace(rest.substr(colon + 1)));
    }
    result.Entries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace kestrovan
