// The table of the Windows side's system calls as the program ships it: each
// entry is the system's function. Filled when the program is loaded, before
// any code of ours runs.
#include "system_calls.h"

namespace
{

using prng_function = BOOL(WINAPI*)(PBYTE, SIZE_T);
using rtl_gen_random_function = BOOLEAN(WINAPI*)(PVOID, ULONG);

HMODULE load_system_dll(const wchar_t* name)
{
    HMODULE dll = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll != nullptr) {
        return dll;
    }
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    const int name_length = lstrlenW(name);
    if (length == 0 || length + 1 + static_cast<UINT>(name_length) >= MAX_PATH) {
        return nullptr;
    }
    path[length] = L'\\';
    lstrcpyW(path + length + 1, name);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Function> Function find_function(const wchar_t* dll, const char* name)
{
    const HMODULE module = load_system_dll(dll);
    return module != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                             : nullptr;
}

// The system's random source, looked up at its first use: ProcessPrng, which
// Windows 10 and later have (bcryptprimitives, where RtlGenRandom also ends
// up), else RtlGenRandom (advapi32's SystemFunction036, Windows XP and later;
// wine has only this one). Neither DLL is imported: the program imports
// KERNEL32 and msvcrt alone.
BOOL WINAPI system_random(PBYTE buffer, SIZE_T length)
{
    static bool looked_up;
    static prng_function prng;
    static rtl_gen_random_function rtl_gen_random;
    if (!looked_up) {
        looked_up = true;
        prng = find_function<prng_function>(L"bcryptprimitives.dll", "ProcessPrng");
        if (prng == nullptr) {
            rtl_gen_random = find_function<rtl_gen_random_function>(L"advapi32.dll", "SystemFunction036");
        }
    }
    if (prng != nullptr) {
        return prng(buffer, length);
    }
    if (rtl_gen_random != nullptr) {
        return rtl_gen_random(buffer, static_cast<ULONG>(length)) ? TRUE : FALSE;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
}

} // namespace

system_call_table system_calls = {
    ::AreFileApisANSI,
    ::CloseHandle,
    ::CreateFileW,
    ::FindClose,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FlushFileBuffers,
    ::GetCurrentProcessId,
    ::GetFileAttributesExW,
    ::GetFileAttributesW,
    ::GetFileInformationByHandle,
    ::GetFileInformationByHandleEx,
    ::GetFullPathNameW,
    ::GetLastError,
    ::GetTickCount64,
    ::MultiByteToWideChar,
    ::OpenProcess,
    system_random,
    ::ReadFile,
    ::SetFileInformationByHandle,
    ::SetLastError,
    ::Sleep,
    ::WaitForSingleObject,
    ::WriteFile,
};
