// RaiseOpenFileLimit: lifts the process's soft limit on open descriptors to
// its hard limit, for the programs that hold a connection per player (the
// room server, the load tool). Returns the soft limit in force afterwards;
// a limit the process may not raise stays as it was.
#pragma once

#include <cstdint>

namespace common {

uint64_t RaiseOpenFileLimit();

}  // namespace common
