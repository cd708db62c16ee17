#include "agent/client/jobs.h"

namespace kestrovan {

JobTable DefaultJobTable() {
  JobTable t;
  return t;
}

}  // namespace kestrovan
