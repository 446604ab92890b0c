// Host errors as the layer reports them through GetLastError: a failure that
// comes from errno carries bit 29, the bit Win32 leaves to applications, so
// that it never meets one of the system's own codes.
#pragma once

#include "win32.h"

constexpr DWORD errno_error_flag = 0x20000000u;

inline DWORD error_from_errno(int error)
{
    return errno_error_flag | static_cast<DWORD>(error);
}
