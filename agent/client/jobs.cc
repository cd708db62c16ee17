/*
 * Builds the table that runJob searches: built-in handlers keyed by method name, some reachable
 * under several names, and one fallback that runs every configured command.
 */
#include "agent/client/jobs.h"

#include "agent/client/custom_commands.h"
#include "agent/client/probes.h"

namespace kestrovan {

JobTable DefaultJobTable() {
  JobTable t;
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
