/*
 * Lists the virtual machines of a VMware host by running the govc tool. One discovery finds the
 * program, makes a temporary home folder for it, and then, under a single deadline, runs "find"
 * for the inventory paths and "vm.info" for their details in batches. The JSON of a batch is
 * reduced to an id, a name and a power state per machine. The temporary folder lives until the
 * last run has ended and is removed on success and failure alike.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "agent/client/jobs/probe_run.h"
#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan {

namespace {

constexpr size_t kVMInfoBatch = 50;  // inventory paths per "vm.info" run
constexpr char kFallbackGovc[] = "/usr/bin/govc";

Expected<std::string> findGovc() {
  Expected<std::string> path = LookPath("govc");
  if (path.ok()) return path;
  // The fixed path is tried after PATH, so a govc on PATH wins. Stat must both succeed and report
  // that the file exists.
  Expected<FileInfo> fallback = Stat(kFallbackGovc);
  if (fallback.ok() && fallback->exists) return std::string(kFallbackGovc);
  return Error(ErrorKind::kNotFound, "govc command not found in PATH or /usr/bin/govc");
}

// Removes a folder and everything in it when it goes out of scope.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  // A copy would remove the same folder a second time.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  // A destructor has no caller to return an error to, so the result is dropped.
  ~TempDirGuard() { (void)RemoveAll(path_); }

 private:
  std::string path_;
};

Error govcFailure(std::string_view step, const ToolRun& run) {
  // Call this for a failed run, as run.failure is dereferenced here. Its kind is kept, so a caller
  // can still tell a timeout from a cancellation.
  return Error(run.failure->kind(),
               StrCat("govc ", step, " failed (", run.FailureText(), "): ", TrimSpace(run.output)));
}

// The part of "vm.info -json" output that is read.
struct InventoryVM {
  // An empty string stands for a member that was absent or empty; the fallback to the summary
  // relies on it.
  std::string runtimePowerState;
  std::string configName;
  std::string summaryRuntimePowerState;
  std::string summaryConfigName;
  std::string selfValue;
};

// Reads {"<key>": "<string>"} into *out, ignoring other members.
Status decodeOneString(json::Reader& r, std::string_view type, std::string_view key,
                       std::string* out) {
  return json::DecodeObject(r, type, {key},
                            [&](size_t, const json::FieldRef& f, json::Reader& rd) -> Status {
                              return json::ReadStringField(rd, f, out);
                            });
}

Status decodeInventoryVM(json::Reader& r, InventoryVM* vm) {
  return json::DecodeObject(
      r, "VirtualMachine", {"Runtime", "Config", "Summary", "Self"},
      [&](size_t i, const json::FieldRef&, json::Reader& rd) -> Status {
        // The index follows the order of the names listed above: 0 Runtime, 1 Config, 2 Summary, 3
        // Self. Change the list and the cases together.
        switch (i) {
          case 0:
            return decodeOneString(rd, "VirtualMachineRuntimeInfo", "PowerState",
                                   &vm->runtimePowerState);
          case 1:
            return decodeOneString(rd, "VirtualMachineConfigInfo", "Name", &vm->configName);
          case 2:
            return json::DecodeObject(
                rd, "VirtualMachineSummary", {"Runtime", "Config"},
                [&](size_t j, const json::FieldRef&, json::Reader& sr) -> Status {
                  if (j == 0) {
                    return decodeOneString(sr, "VirtualMachineRuntimeInfo", "PowerState",
                                           &vm->summaryRuntimePowerState);
                  }
                  return decodeOneString(sr, "VirtualMachineConfigSummary", "Name",
                                         &vm->summaryConfigName);
                });
          default:
            return decodeOneString(rd, "ManagedObjectReference", "Value", &vm->selfValue);
        }
      });
}

}  // namespace

Expected<std::vector<VMwareVM>> parseVMwareInventory(std::string_view output) {
  std::vector<InventoryVM> found;
  Status st = json::DecodeText(output, [&](json::Reader& r) {
    return json::DecodeObject(r, "vmInfoReport", {"VirtualMachines"},
                              [&](size_t, const json::FieldRef&, json::Reader& rd) -> Status {
                                return json::DecodeList(rd, "[]VirtualMachine", &found,
                                                        decodeInventoryVM);
                              });
  });
  if (!st.ok()) return st.error();
  std::vector<VMwareVM> vms;
  for (InventoryVM& vm : found) {
    // The machine's own name wins and the summary's fills in when it is empty: Config.Name "" with
    // Summary.Config.Name "from-summary" gives "from-summary". A reference is taken, so the move
    // below works on the chosen string without a copy.
    std::string& name = vm.configName.empty() ? vm.summaryConfigName : vm.configName;
    // A missing power state, unlike a missing name, does not drop the machine.
    if (name.empty()) continue;
    std::string& power =
        vm.runtimePowerState.empty() ? vm.summaryRuntimePowerState : vm.runtimePowerState;
    vms.push_back(VMwareVM{std::move(vm.selfValue), std::move(name), std::move(power)});
  }
  return vms;
}

namespace {

// The govc runs of one discovery, one after another under scope: "find", then "vm.info" in
// batches. cmd carries the program and the environment.
Expected<VMwareDiscoverResult> listVMs(const Context& scope, ToolCommand cmd,
                                       const std::string& host) {
  // cmd is this function's own copy: each run replaces the arguments and keeps the program and
  // environment.
  cmd.args = {"find", ".", "-type", "m"};
  ToolRun find = runTool(scope, cmd);
  if (!find.ok()) return govcFailure("find", find);
  std::vector<std::string> paths;
  for (std::string_view piece : splitAll(find.output, "\n")) {
    std::string_view path = TrimSpace(piece);
    if (!path.empty()) paths.emplace_back(path);
  }

  VMwareDiscoverResult result;
  result.Host = host;
  for (size_t start = 0; start < paths.size(); start += kVMInfoBatch) {
    // Clamps the last batch: 120 paths give the ranges 0-50, 50-100 and 100-120, with the end left
    // out.
    size_t end = std::min(paths.size(), start + kVMInfoBatch);
    // "--" ends govc's flags, so that no path can be taken for one.
    cmd.args = {"vm.info", "-json", "--"};
    cmd.args.insert(cmd.args.end(), paths.begin() + start, paths.begin() + end);
    ToolRun info = runTool(scope, cmd);
    // A failed run ends the discovery and discards the machines of earlier batches, so it yields
    // an error and not a shorter list.
    if (!info.ok()) return govcFailure("vm.info", info);
    Expected<std::vector<VMwareVM>> vms = parseVMwareInventory(info.output);
    if (!vms.ok()) continue;  // not an inventory report: this batch adds nothing
    for (VMwareVM& vm : *vms) result.VMs.push_back(std::move(vm));
  }
  return result;
}

}  // namespace

Expected<VMwareDiscoverResult> runVMwareDiscoverCommand(const Context& ctx, const std::string& host,
                                                        const std::string& username,
                                                        const std::string& password,
                                                        int64_t timeout) {
  Expected<std::string> govc = findGovc();
  if (!govc.ok()) return govc.error();
  Expected<std::string> home = MakeTempDir(StrCat("govc-satellite-", getuid(), "-*"));
  if (!home.ok()) return home.error().Wrap("failed to create temporary govc home");
  // Set up right after the folder exists, so each return below removes it. It is destroyed after
  // listVMs has returned, when no run needs the folder.
  TempDirGuard remove_home(*home);

  ToolCommand cmd;
  cmd.name = *govc;
  cmd.path = *govc;
  // The credentials reach govc through its environment only.
  cmd.extra_env = {
      StrCat("GOVC_URL=https://", host, "/sdk"),
      StrCat("GOVC_USERNAME=", username),
      StrCat("GOVC_PASSWORD=", password),
      "GOVC_PERSIST_SESSION=false",
      StrCat("GOVC_HOME=", *home),
      StrCat("HOME=", *home),
  };

  // The time limit starts here and is shared by all runs; more batches do not extend it.
  // Cancelling ctx ends the scope too.
  auto [scope, release] = Context::WithTimeout(ctx, std::chrono::seconds(timeout));
  Expected<VMwareDiscoverResult> result = listVMs(scope, std::move(cmd), host);
  // Must follow listVMs, since every run works under this scope.
  release();
  return result;
}

Expected<JobResult> executeVMwareDiscover(const Context& ctx, std::string_view params) {
  return executeProbe<VMwareDiscoverParams>(
      params, DecodeVMwareDiscoverParams, "vmware discovery execution failed",
      [&](const VMwareDiscoverParams& p) {
        return runVMwareDiscoverCommand(ctx, p.Host, p.Username, p.Password, p.Timeout);
      });
}

}  // namespace kestrovan
