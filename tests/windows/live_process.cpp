// For tests only: a process that stays running, so that a temporary named
// with its process number belongs to a live process. It prints that number
// and sleeps until it is ended.
#include <windows.h>

#include <cstdio>

int main()
{
    std::printf("%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}
