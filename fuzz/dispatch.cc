// One whole hub message through Agent::handleRequest, up to the point where a job would start.
//
// The agent is built once, with its schedules and cache files in a private temporary folder that
// is removed at exit, and with a job table whose executors start nothing: each built-in probe
// decodes and validates its parameters through the real executor frame (and, for SNMP, builds
// and splits its argument list), then returns a result made from the validated parameters; the
// custom commands run with a scope that is already cancelled, so that their parameter checks run
// but no program starts and no file is read. The checks: every message that is not an answer to
// the satellite's own requests gets exactly one answer, which is a valid response for the
// request's id with the code the situation calls for; an answer gets none.
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client/core/agent.h"
#include "agent/client/jobs/custom_commands.h"
#include "agent/client/jobs/probe_run.h"
#include "agent/client/jobs/probes.h"
#include "common/base/log.h"
#include "common/metrics/patterns.h"
#include "common/platform/files.h"
#include "common/rpc/rpc.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// A sync with more schedules than this starts too many runner threads for a fuzz loop; such
// messages stop after their decoding is checked.
constexpr size_t kMaxSyncedSchedules = 8;

// What the executors on the calling thread saw: one entry per call, its raw parameters.
thread_local std::vector<std::string> job_calls;

class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(bool fail) : fail_(fail) {}
  Status WriteMessage(int type, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    FUZZ_CHECK(type == kTextMessage);
    written_.emplace_back(payload);
    if (fail_) return Error(ErrorKind::kIo, "write tcp: use of closed network connection");
    return Status::Ok();
  }
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  const bool fail_;
};

// A result that cannot be encoded.
class NotANumber : public json::Encodable {
 public:
  Status WriteJSON(json::Writer& w) const override {
    return w.Double(std::numeric_limits<double>::quiet_NaN());
  }
};

const Context& CancelledScope() {
  static const Context* scope = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return new Context(ctx);
  }();
  return *scope;
}

Executor Record(Executor e) {
  return [e = std::move(e)](const Context& ctx, std::string_view params) {
    job_calls.emplace_back(params);
    return e(ctx, params);
  };
}

Executor FakePing() {
  return [](const Context&, std::string_view raw) {
    return executeProbe<PingParams>(raw, DecodePingParams, "ping execution failed",
                                    [](const PingParams& p) -> Expected<PingResult> {
                                      PingResult r;
                                      r.Host = p.Host;
                                      r.PacketsSent = p.Count;
                                      r.PacketsReceived = p.Count;
                                      return r;
                                    });
  };
}

Executor FakeSNMP(const std::string& tool) {
  return [tool](const Context&, std::string_view raw) {
    return executeProbe<SNMPParams>(raw, DecodeSNMPParams, tool + " execution failed",
                                    [](const SNMPParams& p) -> Expected<SNMPWalkResult> {
                                      auto split = snmp_internal::SplitSecrets(p.BuildCLIArgs());
                                      if (!split.ok()) return split.error();
                                      return parseSNMPWalkOutput(p.Target, p.OID, "");
                                    });
  };
}

Executor FakeTraceroute() {
  return [](const Context&, std::string_view raw) {
    return executeProbe<TracerouteParams>(
        raw, DecodeTracerouteParams, "traceroute execution failed",
        [](const TracerouteParams& p) { return parseTracerouteOutput(p.Host, ""); });
  };
}

Executor FakeVMware() {
  return [](const Context&, std::string_view raw) {
    return executeProbe<VMwareDiscoverParams>(
        raw, DecodeVMwareDiscoverParams, "vmware discovery execution failed",
        [](const VMwareDiscoverParams& p) -> Expected<VMwareDiscoverResult> {
          VMwareDiscoverResult r;
          r.Host = p.Host;
          return r;
        });
  };
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Agent> agent;
};

Fixture* fixture = nullptr;

void Cleanup() {
  fixture->agent.reset();  // stops the agent and waits for its schedule runners
  (void)RemoveAll(fixture->dir);
}

Fixture& GetFixture() {
  if (fixture != nullptr) return *fixture;
  // Objects that runner threads use are built before the exit hook is registered, so that they
  // are destroyed after it has stopped the runners.
  SetLogSinkForTest([](std::string_view) {});
  (void)Patterns();
  (void)CancelledScope();

  Expected<std::string> dir = MakeTempDir("kestrovan-fuzz-dispatch-*");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    std::abort();
  }
  JobTable jobs;
  jobs.builtins["ping"] = Record(FakePing());
  jobs.builtins["snmp"] = Record(FakeSNMP("snmpget"));
  jobs.builtins["snmpget"] = Record(FakeSNMP("snmpget"));
  jobs.builtins["snmpwalk"] = Record(FakeSNMP("snmpwalk"));
  jobs.builtins["traceroute"] = Record(FakeTraceroute());
  for (const char* m : {"vmware_list_vms", "discover_vmware_vms", "vmware_discover_vms"}) {
    jobs.builtins[m] = Record(FakeVMware());
  }
  jobs.builtins["fuzz_null"] =
      Record([](const Context&, std::string_view) -> Expected<JobResult> { return JobResult(); });
  jobs.builtins["fuzz_nan"] = Record([](const Context&, std::string_view) -> Expected<JobResult> {
    return JobResult(std::make_shared<NotANumber>());
  });
  jobs.custom = [](const Context&, const std::string& name, std::string_view params,
                   const CustomCommandConfig& def) {
    job_calls.emplace_back(params);
    return executeCustomCommand(CancelledScope(), name, params, def);
  };

  AgentOptions opts;
  opts.schedules_path = *dir + "/schedules.json";
  fixture = new Fixture{*dir, NewAgent("ws://127.0.0.1:1/ws", "token", "fuzz-site", "",
                                       *dir + "/cache.json", std::move(jobs), opts)};
  CustomCommands cmds;
  CustomCommandConfig& exec = cmds["fuzz_exec"];
  exec.Executable = "/nonexistent/kestrovan-fuzz/program";
  exec.Args = {"-c", "$count", "$host", "--mode=$mode", "$"};
  exec.ParamRules["host"] = ParamRule{"^[a-z0-9.-]+$", {}, true};
  exec.ParamRules["mode"] = ParamRule{"", {"fast", "slow"}, false};
  exec.ParamRules["count"] = ParamRule{"^[0-9]+$", {"1", "2", "8"}, false};
  exec.ParamRules["broken"] = ParamRule{"(", {}, false};
  cmds["fuzz_noexec"].Executable = "";
  CustomCommandConfig& read = cmds["fuzz_read"];
  read.Type = "file_read";
  // Never created: an allowed path costs one failed status call and nothing is read.
  read.AllowedPaths = {*dir + "/files", *dir + "/files-*/*.log"};
  read.MaxBytes = 16;
  cmds["ping"].Executable = "/nonexistent/never-reached";
  fixture->agent->SetCustomCommands(std::move(cmds));
  std::atexit(Cleanup);
  return *fixture;
}

bool IsBuiltin(const std::string& m) {
  static const std::vector<std::string> kBuiltins = {"ping",
                                                     "snmp",
                                                     "snmpget",
                                                     "snmpwalk",
                                                     "traceroute",
                                                     "vmware_list_vms",
                                                     "discover_vmware_vms",
                                                     "vmware_discover_vms",
                                                     "fuzz_null",
                                                     "fuzz_nan"};
  return std::find(kBuiltins.begin(), kBuiltins.end(), m) != kBuiltins.end();
}

bool IsCustom(const std::string& m) {
  return m == "fuzz_exec" || m == "fuzz_noexec" || m == "fuzz_read";
}

std::string EncodeID(const json::Value& id) {
  Expected<std::string> e = json::Encode(id);
  FUZZ_CHECK(e.ok());
  return *e;
}

}  // namespace

int FuzzDispatch(const uint8_t* data, size_t size) {
  Fixture& f = GetFixture();
  const std::string message(AsText(data, size));

  RPCResponse maybe_answer;
  const bool is_answer = DecodeResponse(message, &maybe_answer).ok() &&
                         (!maybe_answer.Result.empty() || maybe_answer.Error);
  RPCRequest req;
  const bool decodes = DecodeRequest(message, &req).ok();
  const bool versioned = decodes && req.JSONRPC == "2.0";
  if (versioned && req.Method == "sync_schedules") {
    ScheduleList list;
    if (DecodeScheduleList(req.Params, &list).ok() && list.tasks.size() > kMaxSyncedSchedules) {
      return 0;
    }
    // Results of earlier one-off schedules are dropped, so that the queue stays small.
    (void)f.agent->CacheForTest().RemoveOldest(std::numeric_limits<int64_t>::max());
  }

  RecordingSink sink(size % 2 == 1);
  job_calls.clear();
  f.agent->handleRequest(message, sink);
  const std::vector<std::string> written = sink.written();

  if (is_answer) {
    FUZZ_CHECK(written.empty());
    FUZZ_CHECK(job_calls.empty());
    return 0;
  }
  FUZZ_CHECK_MSG(written.size() == 1, std::to_string(written.size()) + " answers");
  RPCResponse answer;
  FUZZ_CHECK_MSG(DecodeResponse(written[0], &answer).ok(), written[0]);
  FUZZ_CHECK(answer.JSONRPC == "2.0");
  FUZZ_CHECK_MSG(answer.Result.empty() != !answer.Error.has_value(), written[0]);
  FUZZ_CHECK(json::Validate(written[0]).ok());

  const int64_t code = answer.Error ? answer.Error->Code : 0;
  if (!decodes) {
    FUZZ_CHECK_MSG(code == kParseError && answer.ID.is_null(), written[0]);
    FUZZ_CHECK(job_calls.empty());
    return 0;
  }
  FUZZ_CHECK_MSG(EncodeID(answer.ID) == EncodeID(req.ID), written[0]);
  if (!versioned) {
    FUZZ_CHECK_MSG(code == kInvalidRequest, written[0]);
    FUZZ_CHECK(job_calls.empty());
    return 0;
  }
  if (req.Method == "sync_schedules") {
    ScheduleList list;
    const bool ok = DecodeScheduleList(req.Params, &list).ok();
    FUZZ_CHECK_MSG(ok ? answer.Result == "\"success\"" : code == kInvalidParams, written[0]);
    if (ok) FUZZ_CHECK(f.agent->ServerSchedulesForTest().size() == list.tasks.size());
    FUZZ_CHECK(job_calls.empty());
    return 0;
  }
  if (req.Method == "update_failover_urls") {
    FUZZ_CHECK_MSG(code == kInvalidParams || answer.Result == "\"success\"", written[0]);
    FUZZ_CHECK(job_calls.empty());
    const std::vector<std::string> urls = f.agent->HubURLsForTest();
    FUZZ_CHECK(!urls.empty() && f.agent->ActiveURLIndexForTest() < urls.size());
    return 0;
  }
  if (IsBuiltin(req.Method) || IsCustom(req.Method)) {
    FUZZ_CHECK(job_calls.size() == 1 && job_calls[0] == req.Params);
    FUZZ_CHECK_MSG(code == 0 || code == kInternalError, written[0]);
    // Custom commands never get as far as running anything.
    if (IsCustom(req.Method)) FUZZ_CHECK_MSG(code == kInternalError, written[0]);
    return 0;
  }
  FUZZ_CHECK_MSG(code == kMethodNotFound, written[0]);
  FUZZ_CHECK(job_calls.empty());
  return 0;
}

}  // namespace kestrovan::fuzz
