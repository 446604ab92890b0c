// Watches the program's stack guard (src/platform/windows/stack_guard.cpp) in
// a running process (run under wine by tests/windows/test_stack_guard.py). A
// console program, compiled like the program's own code with
// -fstack-protector-strong and linked with the guard's support.
//
//   stack_guard_probe          prints "guard XXXXXXXX" (16 digits for 64
//                              bits), the value the constructor seeded
//                              before main
//   stack_guard_probe overflow also writes 40 bytes into an 8-byte buffer of
//                              a guarded routine; the check on its return
//                              must end the process (status 0xC0000409)
//                              before "returned" is printed
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" std::uintptr_t __stack_chk_guard;

namespace
{

// What the overflow writes: longer than the buffer, shorter than this array.
const char long_text[64] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

__attribute__((noinline)) void copy_into_small_buffer(unsigned length)
{
    char buffer[8];
    // Through a volatile pointer, so that the compiler neither drops the
    // copy nor sees its length at compile time.
    void* volatile target = buffer;
    std::memcpy(target, long_text, length);
    std::printf("copied %.*s\n", static_cast<int>(length < sizeof buffer ? length : sizeof buffer), buffer);
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("guard %0*llx\n", static_cast<int>(2 * sizeof __stack_chk_guard),
                static_cast<unsigned long long>(__stack_chk_guard));
    std::fflush(stdout);
    const bool overflow = argc > 1 && std::strcmp(argv[1], "overflow") == 0;
    copy_into_small_buffer(overflow ? 40 : 4);
    std::printf("returned\n");
    return 0;
}
