// A stand-in for the service manager's notification socket (NOTIFY_SOCKET).
#pragma once

#include <string>

namespace kestrovan {

// A datagram socket bound at path, as the service manager's, with reads that wait 200 ms at most;
// -1 when it cannot be made. The caller closes it.
int BindNotifySocket(const std::string& path);

}  // namespace kestrovan
