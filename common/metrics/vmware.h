// Parameters and result of the VMware VM discovery probe (methods "vmware_list_vms",
// "discover_vmware_vms", "vmware_discover_vms").
//
// VMwareDiscoverParams is decoded from a job's JSON parameters and normalised by Validate;
// VMwareDiscoverResult is the job's answer. The password is a secret: it is carried only in
// VMwareDiscoverParams and never written anywhere by these records. Plain values owned by one job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

constexpr int64_t kVMwareDefaultTimeout = 30;  // seconds
constexpr int64_t kVMwareMaxTimeout = 300;     // seconds

struct VMwareDiscoverParams {
  std::string Host;      // "host": host name or address, optionally with a port
  std::string Username;  // "username"
  std::string Password;  // "password": never trimmed or changed
  int64_t Timeout = 0;   // "timeout": seconds, one deadline for the whole discovery

  // Normalises in place (Host and Username trimmed, Timeout of 0 or less becomes 30) and returns
  // the first failure, in this order: "host cannot be empty", "invalid or unsafe host address"
  // (the host part, without a port and brackets, is neither an IP address nor a valid host
  // name), "username cannot be empty", "password cannot be empty", "timeout exceeds maximum
  // allowed value (300 seconds)". Host keeps its port and brackets.
  Status Validate();
};

// Decodes raw JSON parameters into *out. Empty input fails with "unexpected end of JSON input";
// null leaves *out as it is.
Status DecodeVMwareDiscoverParams(std::string_view raw, VMwareDiscoverParams* out);

struct VMwareVM {
  std::string Moref;       // "moref": managed object reference value
  std::string Name;        // "name": never empty
  std::string PowerState;  // "power_state": as reported; may be empty

  bool operator==(const VMwareVM&) const = default;
};

class VMwareDiscoverResult : public json::Encodable {
 public:
  std::string Host;           // "host": the validated host, port included
  std::vector<VMwareVM> VMs;  // "vms": in the order listed; written [] when empty
  std::string RawOutput;      // "raw_output", left out when empty (this probe never fills it)

  // Members in the order above.
  Status WriteJSON(json::Writer& w) const override;
};

}  // namespace kestrovan
