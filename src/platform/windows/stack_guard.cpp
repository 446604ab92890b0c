// The stack guard of the program's own code (compiled with
// -fstack-protector-strong): the guard value the compiler's checks compare
// with, and what a failed check does. Defined here rather than taken from the
// toolchain's libssp, whose seed imports ADVAPI32 at load time, before the
// program can restrict where DLLs come from.
#include <cstdint>

#include "win32.h"

extern "C" {

// Read by every guarded routine on entry and compared on return. It holds
// the value below until the constructor seeds it.
std::uintptr_t __stack_chk_guard = 0xBB40E64E;

// A guarded routine found its frame overwritten: the process ends at once,
// with the status Windows reports for an overrun stack buffer, and runs
// nothing else of its own.
[[noreturn]] void __stack_chk_fail()
{
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
    __builtin_trap();
}
}

namespace
{

// Seeds the guard before WinMain from values that differ from run to run and
// cannot be read from outside the process in advance: the time, the process
// and thread numbers, the tick, performance and cycle counters and where the
// stack lies (KERNEL32 only, so nothing new is loaded), mixed so that every
// bit depends on all of them. Not itself guarded: its frame lives across the
// change of the value.
__attribute__((constructor, no_stack_protector)) void seed_stack_guard()
{
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::uintptr_t seed = time.dwLowDateTime ^ time.dwHighDateTime;
    seed ^= GetCurrentProcessId();
    seed ^= static_cast<std::uintptr_t>(GetCurrentThreadId()) << 8;
    seed ^= GetTickCount();
    seed ^= static_cast<std::uintptr_t>(counter.LowPart) ^ (static_cast<std::uintptr_t>(counter.HighPart) << 16);
    seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    seed ^= static_cast<std::uintptr_t>(__builtin_ia32_rdtsc());
    seed ^= seed >> 16;
    seed *= 0x85EBCA6Bu;
    seed ^= seed >> 13;
    seed *= 0xC2B2AE35u;
    seed ^= seed >> 16;
    // A zero byte first stops string copies at the guard.
    seed &= ~static_cast<std::uintptr_t>(0xFF);
    if (seed == 0) {
        seed = 0x2F3A6900u ^ (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 8);
    }
    __stack_chk_guard = seed;
}

} // namespace
