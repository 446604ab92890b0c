// Test-only stand-in for src/platform/windows/stack_guard.cpp without the
// seed: the guard keeps its initial value in every run. stack_guard_probe
// linked with this must fail the check that the guard differs from run to
// run.
#include <cstdint>

#include "win32.h"

extern "C" {

std::uintptr_t __stack_chk_guard = 0xBB40E64E;

[[noreturn]] void __stack_chk_fail()
{
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
    __builtin_trap();
}
}
