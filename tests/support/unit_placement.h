// How one unit reached LIB, read from the program's system calls as they
// completed: whether its copy was whole and on stable storage before its
// source went. The flush order test and the sweep of failing calls judge a
// run by it.
#pragma once

#include <string>
#include <vector>

#include "syscall_trace.h"

namespace unit_placement
{

struct placement {
    // "" when the unit's temporary was flushed after its last write, renamed
    // over LIB/<unit>, and LIB flushed after that rename and before any
    // unlink of the source; else what went otherwise.
    std::string problem;
    bool source_unlinked = false;
};

// Only calls that succeeded count; a descriptor is told by the path it was
// opened with.
placement of(const std::vector<syscall_trace::completed_call>& calls, const std::string& unit);

} // namespace unit_placement
