// For tests only, never shipped: included ahead of characters.cpp and
// platform.cpp in the quarnel-platform-helpercall library. characters.cpp
// gains a helper that flushes a file straight through the system, and
// platform.cpp flushes through that helper instead of the table, so the
// layer's own object calls the system only through the table and yet its
// flush escapes it. The call-table leg must find both calls.
#pragma once

#include "system_calls.h"

BOOL flush_file_directly(HANDLE file);

#ifdef QUARNEL_HELPER_DEFINED_HERE
BOOL flush_file_directly(HANDLE file)
{
    return ::FlushFileBuffers(file);
}
#else
struct helper_call_table : system_call_table {
    static BOOL WINAPI FlushFileBuffers(HANDLE file) { return flush_file_directly(file); }
};

inline helper_call_table& helper_calls()
{
    return static_cast<helper_call_table&>(system_calls);
}

#define system_calls helper_calls()
#endif
