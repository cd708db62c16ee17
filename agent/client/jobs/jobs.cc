/*
 * Builds the table that maps method names to the probe functions and sets the runner for custom
 * commands.
 */
#include "agent/client/jobs/jobs.h"

#include "agent/client/jobs/custom_commands.h"
#include "agent/client/jobs/probes.h"

namespace kestrovan {

JobTable DefaultJobTable() {
  JobTable t;
  // Several names share one function, so a change to executeVMwareDiscover affects three methods.
  t.builtins = {
      {"ping", executePing},
      {"snmp", executeSNMPGet},
      {"snmpget", executeSNMPGet},
      {"snmpwalk", executeSNMPWalk},
      {"traceroute", executeTraceroute},
      {"vmware_list_vms", executeVMwareDiscover},
      {"discover_vmware_vms", executeVMwareDiscover},
      {"vmware_discover_vms", executeVMwareDiscover},
  };
  t.custom = executeCustomCommand;
  return t;
}

}  // namespace kestrovan
