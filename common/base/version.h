// The satellite's version: the release number, plus the source revision when the build knew it
// ("0.1.0+3f2a9c1b0d4e"; ".dirty" when the tree had local changes).
#pragma once

namespace kestrovan {

const char* AgentVersion();

}  // namespace kestrovan
