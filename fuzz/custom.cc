// Custom command parameters against the rules of a definition, up to the point where the program
// would start, and the allowed-path decision of file reads. The input is a configuration file and
// a job's raw parameters, separated by the first NUL byte; each of the first few commands of the
// configuration runs with the parameters. Nothing is started and nothing is read: programs get a
// path that does not exist and a scope that is already cancelled; file reads get allowed entries
// below a folder that does not exist, so a path they allow costs one failed status call. The
// decision is checked from outside: a path that is not refused lies below an allowed entry, and
// the failed status call names exactly the cleaned path.
#include <string>

#include "agent/client/jobs/custom_commands.h"
#include "agent/config/config.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

constexpr size_t kMaxCommands = 4;
constexpr char kProgram[] = "/nonexistent/kestrovan-fuzz/program";
constexpr char kAllowedRoot[] = "/nonexistent/kestrovan-fuzz/";
constexpr char kAllowedRelative[] = "nonexistent-kestrovan-fuzz";

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The outcome of a file read whose allowed entries all lie below a folder that does not exist.
void CheckFileRead(const std::string& m) {
  if (m == "missing required parameter 'path' or 'file'" ||
      m == "no allowed_paths configured for this file_read command") {
    return;
  }
  const std::string forbidden_prefix = "access to file ";
  const std::string forbidden_suffix = " is forbidden by configuration";
  if (StartsWith(m, forbidden_prefix) && m.size() >= forbidden_suffix.size() &&
      m.compare(m.size() - forbidden_suffix.size(), forbidden_suffix.size(), forbidden_suffix) ==
          0) {
    return;
  }
  // Allowed: the status call failed, for the cleaned path as a whole.
  const std::string access_prefix = "failed to access file ";
  FUZZ_CHECK_MSG(StartsWith(m, access_prefix), m);
  const size_t stat_at = m.find(": stat ");
  FUZZ_CHECK_MSG(stat_at != std::string::npos, m);
  const std::string quoted = m.substr(access_prefix.size(), stat_at - access_prefix.size());
  const std::string rest = m.substr(stat_at + 7);
  size_t colon = rest.rfind(": ");
  FUZZ_CHECK_MSG(colon != std::string::npos, m);
  const std::string path = rest.substr(0, colon);
  const std::string why = rest.substr(colon + 2);
  FUZZ_CHECK_MSG(Quote(path) == quoted, m);
  FUZZ_CHECK_MSG(CleanPath(path) == path, m);
  FUZZ_CHECK_MSG(StartsWith(path, kAllowedRoot) || path == kAllowedRelative ||
                     StartsWith(path, std::string(kAllowedRelative) + "/"),
                 m);
  FUZZ_CHECK_MSG(path.find("/../") == std::string::npos, m);
  // A NUL byte would cut the path short on its way to the system.
  if (path.find('\0') != std::string::npos) {
    FUZZ_CHECK_MSG(why == "invalid argument", m);
  } else {
    FUZZ_CHECK_MSG(why == "no such file or directory" || why == "not a directory", m);
  }
}

const Context& CancelledScope() {
  static const Context* scope = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return new Context(ctx);
  }();
  return *scope;
}

}  // namespace

int FuzzCustom(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  const size_t nul = text.find('\0');
  const std::string_view config = text.substr(0, nul);
  const std::string_view params = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  Config cfg;
  if (!DecodeConfig(config, &cfg).ok()) return 0;

  size_t n = 0;
  for (auto& [name, def] : cfg.Commands) {
    if (n++ == kMaxCommands) break;
    const bool file_read = def.Type == "file_read";
    if (file_read) {
      // Kept empty when the configuration has none, so that that refusal is reached too.
      if (!def.AllowedPaths.empty()) {
        def.AllowedPaths = {std::string(kAllowedRoot) + "dir", std::string(kAllowedRoot) + "*.log",
                            std::string(kAllowedRoot) + "[a-c]?/x", kAllowedRelative};
      }
    } else if (!def.Executable.empty()) {
      def.Executable = kProgram;
    }
    Expected<JobResult> r = executeCustomCommand(CancelledScope(), name, params, def);
    FUZZ_CHECK_MSG(!r.ok(), "a custom command ran");
    const std::string& m = r.error().message();
    if (StartsWith(m, "invalid parameters JSON for custom command " + Quote(name) + ": ")) continue;
    if (file_read) {
      CheckFileRead(m);
      continue;
    }
    const std::string failed = "failed to execute command " + Quote(name) + " (" + kProgram + "): ";
    FUZZ_CHECK_MSG(m == "no executable path configured for custom command " + Quote(name) ||
                       StartsWith(m, "missing required parameter ") ||
                       StartsWith(m, "invalid value ") ||
                       StartsWith(m, "invalid regex rule in config for parameter ") ||
                       StartsWith(m, "parameter ") || m == failed + "context canceled" ||
                       m == failed + "fork/exec " + kProgram + ": invalid argument",
                   m);
  }
  return 0;
}

}  // namespace kestrovan::fuzz
