/*
 * Turns a discovery job's JSON into checked parameters and writes its answer back as JSON.
 * Decoding only stores what the input holds; Validate must run afterwards, because it supplies the
 * default timeout and rejects missing fields. The result's writer is independent of both and reads
 * only its own members.
 */
#include "common/metrics/vmware.h"

#include "common/base/text.h"
#include "common/metrics/patterns.h"

namespace kestrovan {

Status VMwareDiscoverParams::Validate() {
  Host = std::string(TrimSpace(Host));
  if (Host.empty()) return Error(ErrorKind::kInvalid, "host cannot be empty");
  std::string host_part, port;
  // Without a port to split off, the whole text is judged as the host: "2001:db8::10" passes as an
  // address, while "[2001:db8::10]" keeps its brackets and is refused. Only a copy is split; Host
  // itself stays as trimmed.
  if (!SplitHostPort(Host, &host_part, &port)) host_part = Host;
  if (!IsSafeHost(host_part)) return Error(ErrorKind::kInvalid, "invalid or unsafe host address");
  Username = std::string(TrimSpace(Username));
  if (Username.empty()) return Error(ErrorKind::kInvalid, "username cannot be empty");
  if (Password.empty()) return Error(ErrorKind::kInvalid, "password cannot be empty");
  if (Timeout <= 0) {
    Timeout = kVMwareDefaultTimeout;
  } else if (Timeout > kVMwareMaxTimeout) {
    return Error(ErrorKind::kInvalid, "timeout exceeds maximum allowed value (300 seconds)");
  }
  return Status::Ok();
}

Status DecodeVMwareDiscoverParams(std::string_view raw, VMwareDiscoverParams* out) {
  return json::DecodeText(raw, [&](json::Reader& r) {
    return json::DecodeObject(r, "VMwareDiscoverParams",
                              {"host", "username", "password", "timeout"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                // i is the position in the name list above, so the two must change
                                // together; default stands for index 3, the timeout.
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->Host);
                                  case 1:
                                    return json::ReadStringField(rd, f, &out->Username);
                                  case 2:
                                    return json::ReadStringField(rd, f, &out->Password);
                                  default:
                                    return json::ReadIntField(rd, f, &out->Timeout);
                                }
                              });
  });
}

Status VMwareDiscoverResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("host");
  w.String(Host);
  w.Key("vms");
  w.BeginArray();
  for (const VMwareVM& vm : VMs) {
    w.BeginObject();
    w.Key("moref");
    w.String(vm.Moref);
    w.Key("name");
    w.String(vm.Name);
    // Written even when empty, unlike raw_output below.
    w.Key("power_state");
    w.String(vm.PowerState);
    w.EndObject();
  }
  w.EndArray();
  if (!RawOutput.empty()) {
    w.Key("raw_output");
    w.String(RawOutput);
  }
  w.EndObject();
  return Status::Ok();
}

}  // namespace kestrovan
