// For tests only, never shipped: included ahead of characters.cpp and
// platform.cpp in the quarnel-platform-helpercall library. characters.cpp
// gains a helper that deletes a file straight through the system, and
// platform.cpp deletes through that helper instead of the table, so the
// layer's own object calls the system only through the table and yet its
// delete escapes it. The call-table leg must find both calls.
#pragma once

#include "system_calls.h"

BOOL delete_file_directly(LPCWSTR name);

#ifdef QUARNEL_HELPER_DEFINED_HERE
BOOL delete_file_directly(LPCWSTR name)
{
    return ::DeleteFileW(name);
}
#else
struct helper_call_table : system_call_table {
    static BOOL WINAPI DeleteFileW(LPCWSTR name) { return delete_file_directly(name); }
};

inline helper_call_table& helper_calls()
{
    return static_cast<helper_call_table&>(system_calls);
}

#define system_calls helper_calls()
#endif
