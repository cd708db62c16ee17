// The parts of the satellite harness that name files of this build and source tree; the fault
// runner compiles satellite_process.cc without them.
#include "test/support/satellite_process.h"

namespace kestrovan {

std::string SatelliteBinary() { return KS_SATELLITE_BINARY; }

std::string TestSourcePath(const std::string& relative) {
  return std::string(KS_TEST_SOURCE_DIR) + "/" + relative;
}

Expected<std::unique_ptr<SatelliteProcess>> SatelliteProcess::Start(
    const std::vector<std::string>& args, const std::string& dir,
    const std::vector<std::string>& env) {
  SatelliteLaunch launch;
  launch.binary = SatelliteBinary();
  launch.args = args;
  launch.dir = dir;
  launch.env = env;
  return Start(launch);
}

}  // namespace kestrovan
