// For tests only, never shipped: included ahead of platform.cpp in the
// quarnel-platform-directcall library, it turns one of the layer's calls
// (FlushFileBuffers) into a call straight to the system, past the table. The
// call-fault leg must find it among the object's undefined symbols.
#pragma once

#include "system_calls.h"

struct direct_call_table : system_call_table {
    static BOOL WINAPI FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }
};

inline direct_call_table& direct_calls()
{
    return static_cast<direct_call_table&>(system_calls);
}

#define system_calls direct_calls()
