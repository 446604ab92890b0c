// The entries of the system-call table whose functions not every Windows
// the program runs on has, or that live in a DLL the program does not import:
// each is looked up when it is first called, so that the program starts
// where the function is missing (the entry then fails with
// ERROR_PROC_NOT_FOUND) and imports KERNEL32 and msvcrt alone.
#include "late_calls.h"

namespace
{

// A function of a module; null when the module or the function is not
// there.
template <typename Function> Function function_of(HMODULE module, const char* name)
{
    if (module == nullptr) {
        return nullptr;
    }
    // Through the generic function pointer type, which any function pointer
    // converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A function of a DLL that every process of the systems that have the
// function has loaded: looked up, never loaded, so that no DLL comes from
// anywhere the search might reach. Null when it is not there.
template <typename Function> Function loaded_function(const char* dll, const char* name)
{
    return function_of<Function>(GetModuleHandleA(dll), name);
}

// Calls such a function, or fails as a Win32 call does where it is missing.
template <typename Function, typename... Arguments>
BOOL call_loaded(const char* dll, const char* name, Arguments... arguments)
{
    const auto function = loaded_function<Function>(dll, name);
    if (function == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return function(arguments...);
}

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
    return function_of<Function>(load_system_dll(dll), name);
}

using nt_status_to_dos_error_function = decltype(&::RtlNtStatusToDosError);

} // namespace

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

namespace
{

// Calls ntdll's function name, looked up at the first call into *function;
// ntdll is in every process, and its functions are looked up rather than
// imported, so that the program imports KERNEL32 and msvcrt alone. A
// failure's status becomes the last error, as the Win32 calls set it.
template <typename Function, typename... Arguments>
NTSTATUS call_ntdll(Function* function, const char* name, Arguments... arguments)
{
    static nt_status_to_dos_error_function to_error;
    if (*function == nullptr) {
        *function = loaded_function<Function>("ntdll.dll", name);
    }
    if (to_error == nullptr) {
        to_error = loaded_function<nt_status_to_dos_error_function>("ntdll.dll", "RtlNtStatusToDosError");
    }
    if (*function == nullptr || to_error == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return static_cast<NTSTATUS>(0xC0000002L); // STATUS_NOT_IMPLEMENTED
    }
    const NTSTATUS status = (*function)(arguments...);
    if (status < 0) {
        SetLastError(to_error(status));
    }
    return status;
}

} // namespace

// Tells a file's number without its volume's serial (GetFileInformationByHandle
// asks for that too, and under wine each asking is a call to its mount
// manager, about 0.2 ms).
NTSTATUS NTAPI query_information_file(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG size,
                                      FILE_INFORMATION_CLASS what)
{
    static decltype(&::NtQueryInformationFile) function;
    return call_ntdll(&function, "NtQueryInformationFile", file, io, information, size, what);
}

// Tells a file's name with its volume's (the device's on Windows, the drive's
// under wine), with no mount manager asked.
NTSTATUS NTAPI query_object(HANDLE object, OBJECT_INFORMATION_CLASS what, PVOID information, ULONG size,
                            PULONG returned)
{
    static decltype(&::NtQueryObject) function;
    return call_ntdll(&function, "NtQueryObject", object, what, information, size, returned);
}

// ADVAPI32's GetTokenInformation lives in kernelbase.dll from Windows 8 on
// (ADVAPI32 forwards it there); importing it would load ADVAPI32 before the
// entry point restricts the DLL search. Before Windows 8 it is not found
// there, and the policy it is asked for does not exist either.
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                  PDWORD returned)
{
    return call_loaded<decltype(&::GetTokenInformation)>("kernelbase.dll", "GetTokenInformation", token, kind,
                                                         information, length, returned);
}

// Windows 8 and later.
BOOL WINAPI set_process_mitigation_policy(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T length)
{
    return call_loaded<decltype(&::SetProcessMitigationPolicy)>("kernel32.dll", "SetProcessMitigationPolicy", policy,
                                                                buffer, length);
}
